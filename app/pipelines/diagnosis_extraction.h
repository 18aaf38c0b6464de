#pragma once
// The diagnoses of a named document: the language model lists them as JSON,
// their ICD-10 codes are checked and completed against the local catalogue,
// and the list is written as a side file beside the document's target
// ("<target>.json") and posted to the practice software's diagnosis API.
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

#include "pipelines/pdf_pipeline.h"

namespace orvane::app {

class IcdService;

// Where the practice software takes the diagnoses; tests point it at a sink of their own.
struct DiagnosisApi {
    QUrl url{QStringLiteral("http://127.0.0.1:8184/api/diagnoses")};
    std::chrono::milliseconds limit{5000};
};

class DiagnosisExtraction : public DiagnosisStep {
public:
    // `icd` defaults to the app's catalogue.
    explicit DiagnosisExtraction(IcdService* icd = nullptr, DiagnosisApi api = {});

    // Never throws; every outcome is a log line beginning with `tag`.
    QCoro::Task<> extractAndSendDiagnoses(QString documentText, QString targetPath, QString patientId,
                                          nlohmann::ordered_json settings, QString tag) override;

    // The fixed instruction that sets the answer format.
    static const QString& systemPrompt();
    // The JSON object text of a model answer: cleaned, code fences removed,
    // from the first "{" to the last "}"; none without such a block.
    static std::optional<QString> answerObjectText(const QString& answer);

private:
    IcdService& icd() const;
    IcdService* icd_;
    DiagnosisApi api_;
};

}  // namespace orvane::app
