#pragma once
// The PDF pipeline: a PDF that arrives in a document pipeline's input folder
// is OCR'd and cleaned of blank pages, named by the language model, moved
// into the target folder, registered and, where the practice wants it,
// announced to the practice software by a GDT record. In the split mode a
// scanned batch is cut into its reports first (two stages: the structure
// of the whole batch, then a name per part).
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/files/filesystem_helpers.h"
#include "core/runner/pipeline_dispatcher.h"

namespace orvane::app {

class DatabaseManager;
class PipelineDispatcher;

// The modes this pipeline serves.
inline const QStringList& pdfPipelineModes() {
    static const QStringList modes{QStringLiteral("Dokuorganizer"), QStringLiteral("ki_pdf_inhalt"),
                                   QStringLiteral("ki_dateiname"), QStringLiteral("ki_pdf_trennen")};
    return modes;
}

// Cleans a model answer: the text after the last "</think>", or the answer
// without its think blocks, trimmed.
QString cleanKiAnswer(const QString& answer);

// One-based, inclusive page range.
struct PageRange {
    int start = 0;
    int end = 0;
    bool operator==(const PageRange&) const = default;
};
// The report ranges named by a stage-1 answer ("1-3; 4-7; 8-8"): sorted, from
// page 1 to `pageCount` without gaps. An answer without usable numbers gives
// one range over the whole document.
std::vector<PageRange> extractCleanPageRanges(const QString& answer, int pageCount);

// Patient id from a file name: the word behind a "#dd_dd_dd_" stamp, else the
// leading digits, else "unbekannt".
QString patientIdFromFileName(const QString& fileName);

// The diagnosis step that runs for the content-named modes once the target
// name is known and before the file is moved there.
class DiagnosisStep {
public:
    virtual ~DiagnosisStep() = default;
    // `documentText`: the whole OCR'd text; `targetPath`: where the document
    // is about to be placed; `patientId` may be empty. Must not throw.
    virtual QCoro::Task<> extractAndSendDiagnoses(QString documentText, QString targetPath, QString patientId,
                                                  nlohmann::ordered_json settings, QString tag) = 0;
};
// Does nothing; the pipeline's step until a real one is installed.
class NoDiagnosisStep : public DiagnosisStep {
public:
    QCoro::Task<> extractAndSendDiagnoses(QString, QString, QString, nlohmann::ordered_json, QString) override;
};

struct PdfPipelineTiming {
    // Pause after a registered output, so the share settles before the GDT record points to it.
    std::chrono::milliseconds afterRegistration{500};
    // Pause between writing the parts of a batch and announcing them.
    std::chrono::milliseconds afterSplit{500};
};

class PdfPipeline : public PipelineHandler {
public:
    // `registry` defaults to the app's registry, `diagnosis` to NoDiagnosisStep.
    explicit PdfPipeline(DatabaseManager* registry = nullptr, std::shared_ptr<DiagnosisStep> diagnosis = nullptr,
                         PdfPipelineTiming timing = {});

    void setDiagnosisStep(std::shared_ptr<DiagnosisStep> diagnosis);

    QCoro::Task<> process(QString file, nlohmann::ordered_json pipeline, nlohmann::ordered_json settings,
                          StopQuery stop, std::optional<int> workerId) override;

    // Never throws; every failure is one log line and leaves the input where it was.
    QCoro::Task<> analyzeAndRename(QString file, nlohmann::ordered_json pipeline, nlohmann::ordered_json settings,
                                   StopQuery stop, std::optional<int> workerId = std::nullopt);

    // Cuts the batch `workFile` into its reports in the target folder; the
    // names of the parts written. Without an answer to the structure request
    // nothing is written. `inputFile` gives the log tag and the default
    // target folder. Never throws.
    QCoro::Task<QStringList> splitPdf2Stages(QString workFile, QString inputFile, std::optional<QString> patientId,
                                             nlohmann::ordered_json pipeline, nlohmann::ordered_json settings,
                                             StopQuery stop, std::optional<int> workerId = std::nullopt);

    // A file name for one part (without a guaranteed ".pdf").
    QCoro::Task<QString> analyzeDeepSingleReport(QByteArray partPdf, QString model, QString patientId, QString tag,
                                                 nlohmann::ordered_json settings, nlohmann::ordered_json pipeline);

private:
    struct RunState;
    struct SplitBatch;
    QCoro::Task<> runSteps(std::shared_ptr<RunState> run);
    QCoro::Task<std::optional<QString>> writePart(std::shared_ptr<const SplitBatch> batch, int number, int total,
                                                  PageRange range);

    // The app's registry unless one was given (resolved late: the pipeline is made at load time).
    DatabaseManager& registry() const;

    DatabaseManager* registry_;
    std::shared_ptr<DiagnosisStep> diagnosis_;
    PdfPipelineTiming timing_;
};

// Registers one PdfPipeline for the four modes in `dispatcher`.
void registerPdfPipeline(PipelineDispatcher& dispatcher, std::shared_ptr<PdfPipeline> pipeline);

}  // namespace orvane::app
