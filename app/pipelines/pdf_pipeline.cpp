/*
 * Takes a PDF that has arrived and either gives it a name from a language model's answer and moves
 * it to a target folder, or cuts a batch into parts that are named one by one. Control runs from
 * process through analyzeAndRename, which decides whether the file is taken and cleans up
 * afterwards, into runSteps, which does the work; in split mode that hands over to splitPdf2Stages
 * and writePart. An output path is claimed in activeProcessingPaths before the file appears there
 * and is entered in the registry afterwards, so the order of claim, write and registration
 * matters. File access runs on practiceFolders and PDF work on cpuExecutor, while the coroutines
 * here wait for the results.
 */
#include "pipelines/pdf_pipeline.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>

#include "core/files/processed_file_registry.h"
#include "core/runtime/executors.h"
#include "core/settings/json_values.h"
#include "core/settings/pipeline_prompts.h"
#include "core/shell/log_console.h"
#include "orvane/common/atomic_file.h"
#include "orvane/common/unicode_text.h"
#include "pipelines/gdt_writer.h"
#include "pipelines/ollama_service.h"
#include "pipelines/pdf_document.h"
#include "pipelines/pdf_ocr.h"
#include "pipelines/blank_pages.h"
#include "pipelines/diagnosis_extraction.h"
#include "pipelines/pipeline_temp_files.h"

namespace orvane::app {
namespace {

using Json = nlohmann::ordered_json;
namespace jv = json_values;

// Applied before withPdfExtension and freeTarget, so ".pdf" and a counter such as "_1" come on top
// of this length.
constexpr int kMaxNameLength = 130;

// Goes through UTF-8 and back, because the shared strip function works on std::string.
QString pyStrip(const QString& text) { return QString::fromStdString(common::py_strip(text.toStdString())); }
// An empty query means that nothing can stop the run, so it is tested before it is called.
bool stopped(const StopQuery& stop) { return stop && stop(); }
QString quoted(const QString& path) { return QLatin1Char('"') + path + QLatin1Char('"'); }

// Rethrows the stored exception to get at its type again. The pointer must not be null; the
// callers in this namespace and below take it from std::current_exception() inside a catch block.
QString errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unbekannter Fehler");
    }
}

// The settings that every step of a run reads, with their defaults.
struct PdfSettings {
    QString model;
    QString targetFolder;  // empty: the input file's folder
    QString gdtFolder;
    QString windowsFolder;
    QString charset;
    QString receiverId;
    QString senderId;
    QString deviceField;
    QString category;
    double cooldownSeconds = 1.0;
    QString namingMode;

    // The fallback covers a missing or null key and a value that is no object. A key that is
    // present with an empty text does not get the fallback.
    static QString textOr(const Json& object, const char* key, const char* fallback) {
        if (!object.is_object() || !object.contains(key) || object[key].is_null()) return QString::fromUtf8(fallback);
        return jv::text(object, key);
    }

    // Target and Windows folder come from the pipeline, the model and the other GDT values from
    // the general settings.
    static PdfSettings read(const Json& pipeline, const Json& settings) {
        PdfSettings s;
        s.model = textOr(settings, "ki_modell", "gemma4:31b-mlx");
        s.targetFolder = jv::trimmedText(pipeline, "ziel_pfad");
        // The pipeline's own GDT folder wins; the general one is used only when the pipeline's is
        // missing or blank.
        s.gdtFolder = jv::trimmedText(pipeline, "gdt_ziel_pfad");
        if (s.gdtFolder.isEmpty()) s.gdtFolder = jv::text(settings, "gdt_ziel_pfad");
        s.windowsFolder = jv::text(pipeline, "windows_ziel_pfad");
        s.charset = textOr(settings, "gdt_zeichensatz", "cp437");
        s.receiverId = textOr(settings, "gdt_empfaenger_id", "T2MED_PX");
        s.senderId = textOr(settings, "gdt_sender_id", "GDTIMP");
        s.deviceField = textOr(settings, "gdt_kennfeld", "ALLG00");
        s.category = textOr(settings, "gdt_kategorie", "Befund Formulare");
        // A missing value or a text that is no number ends in one second instead of an error.
        s.cooldownSeconds = jv::decimalNumber(jv::text(settings, "gdt_cooldown_sekunden")).value_or(1.0);
        s.namingMode = textOr(settings, "gdt_dateiname_modus", "GDTIMP.GDT (Standard)");
        return s;
    }

    // The values are matched by position, and most of them are QStrings, so a swapped pair would
    // still compile. Any change to the field order of GdtRequest has to be repeated here.
    GdtRequest gdtRequest(const QString& patientId, const QString& documentName, const QString& documentFolder,
                          std::optional<int> workerId) const {
        return GdtRequest{namingMode, category,      receiverId, gdtFolder,     deviceField, cooldownSeconds,
                          patientId,  documentName,  documentFolder, senderId,  windowsFolder, charset, workerId};
    }
};

// The bytes and page texts of a PDF; `error` says why they could not be read.
struct PdfContent {
    QByteArray bytes;
    std::vector<QString> pages;
    QString error;
};

// Works in two stages: the bytes are read on the folder executor, then parsed on the CPU executor,
// so a long parse does not occupy the folder side. Failures of both stages end in the error field.
// The path is taken by value because the coroutine can outlive the caller's string.
QCoro::Task<PdfContent> readPdf(QString path) {
    auto reading = practiceFolders().call([path]() -> PdfContent {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return {{}, {}, file.errorString()};
        PdfContent content;
        content.bytes = file.readAll();
        // readAll returns whatever it got before a read error, so without this check a half-read
        // file would go on to the parser.
        if (file.error() != QFileDevice::NoError) content.error = file.errorString();
        return content;
    });
    // Two kinds of failure are kept apart: no value at all means the folder gave no answer, a
    // value with an error text means it answered and the read failed.
    const std::optional<PdfContent> read = co_await reading;
    if (!read) co_return PdfContent{{}, {}, QStringLiteral("Ordner antwortet nicht")};
    if (!read->error.isEmpty()) co_return *read;
    QByteArray bytes = read->bytes;
    QFuture<PdfContent> parsing = cpuExecutor().run([bytes]() -> PdfContent {
        // Caught inside the task so that an unreadable PDF reaches the callers the same way as an
        // unreadable file.
        try {
            return {bytes, pdfPageTexts(bytes), {}};
        } catch (const std::exception& e) {
            return {{}, {}, QString::fromUtf8(e.what())};
        }
    });
    const PdfContent parsed = co_await parsing;
    co_return parsed;
}

// A folder that does not answer also gives false, so false does not prove that the file is gone.
QCoro::Task<bool> fileExists(QString path) {
    auto checking = practiceFolders().call([path] { return QFileInfo(path).isFile(); });
    const std::optional<bool> exists = co_await checking;
    co_return exists.value_or(false);
}

// The result is dropped on purpose of the signature: a file that is missing or cannot be removed
// causes neither a message nor an exception.
QCoro::Task<> removeQuietly(QString path) {
    auto removing = practiceFolders().call([path] { return QFile::remove(path); });
    [[maybe_unused]] const std::optional<bool> removed = co_await removing;
}

// The first free name "<base>.<ext>", "<base>_1.<ext>", ... in `folder`; a
// name that is `self` counts as free (the input keeps its own name).
QCoro::Task<QString> freeTarget(QString folder, QString name, QString self) {
    // If "a.b.pdf" and "a.b_1.pdf" exist, the result is "a.b_2.pdf": completeBaseName cuts only at
    // the last dot, so dots inside a name survive. The search reserves nothing; the callers claim
    // the path afterwards.
    auto finding = practiceFolders().call([folder, name, self] {
        const QDir dir(folder);
        const QFileInfo info(name);
        const QString base = info.completeBaseName();
        const QString ext = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
        // The comparison below is one of plain text against an absolute candidate, so the input's
        // path has to be absolute too. An empty self matches no candidate.
        const QString selfPath = self.isEmpty() ? QString() : QFileInfo(self).absoluteFilePath();
        QString candidate = dir.absoluteFilePath(name);
        for (int counter = 1; QFileInfo::exists(candidate) && candidate != selfPath; ++counter) {
            candidate = dir.absoluteFilePath(base + QLatin1Char('_') + QString::number(counter) + ext);
        }
        return candidate;
    });
    const std::optional<QString> target = co_await finding;
    // There is no usable default for a target path, so this helper throws where fileExists and
    // removeQuietly stay quiet.
    if (!target) throw std::runtime_error("Zielordner antwortet nicht: " + folder.toStdString());
    co_return *target;
}

// Keeps the runner off an output until the registry knows it.
class OutputClaim {
public:
    // Ownership is recorded only if add reports success, so an object that did not get the claim
    // cannot take away somebody else's.
    explicit OutputClaim(const QString& path)
        : key_(ProcessingPaths::keyFor(path)), owned_(activeProcessingPaths().add(key_)) {}
    // Covers the early exits, such as a failed move, and exceptions between the claim and the
    // registration.
    ~OutputClaim() { release(); }
    // Two copies would both believe they own the key, and the first one destroyed would free it
    // for the other as well.
    OutputClaim(const OutputClaim&) = delete;
    OutputClaim& operator=(const OutputClaim&) = delete;
    // May be called more than once: after the first call owned_ is false, and the destructor then
    // does nothing.
    void release() {
        if (owned_) activeProcessingPaths().remove(key_);
        owned_ = false;
    }

private:
    // Has to stay declared before owned_, because members are initialized in this order and the
    // initializer of owned_ reads key_.
    QString key_;
    bool owned_;
};

// Puts a numbered marker before each page, counting from 1 as PageRange does. A page without text
// still gets its marker, so the numbers the model sees stay in step with the real pages.
QString pageBlocks(const std::vector<QString>& pages) {
    QString text;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        text += QStringLiteral("\n--- SEITE ") + QString::number(i + 1) + QStringLiteral(" ---\n") +
                pyStrip(pages[i]) + QLatin1Char('\n');
    }
    return text;
}

// One record of the split's GDT queue; a failure is logged, so the parts
// after it are still announced and the batch is still cleared away.
QCoro::Task<> announcePart(GdtRequest request, StopQuery stop, QString tag) {
    std::optional<QString> failure;
    try {
        co_await createGdtFile(std::move(request), std::move(stop));
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (failure) customPrint(tag + QStringLiteral(" [GDT FEHLER] Konnte GDT-Datei nicht schreiben: ") + *failure);
}

// The test ignores case: "Brief.PDF" stays as it is, "Brief" becomes "Brief.pdf".
QString withPdfExtension(QString name) {
    if (!name.toLower().endsWith(QStringLiteral(".pdf"))) name += QStringLiteral(".pdf");
    return name;
}

// Either the mode or the pipeline's name is enough. A content mode whose pipeline is called "EKG
// Praxis" therefore writes a GDT record too.
bool isGdtPipeline(const QString& mode, const QString& pipelineName) {
    const QString lower = pipelineName.toLower();
    return mode == QStringLiteral("ki_dateiname") || lower.contains(QStringLiteral("ekg")) ||
           lower.contains(QStringLiteral("lzrr"));
}

}  // namespace

// Drops the model's thinking text. "<think>a</think> Befund" gives "Befund", the part after the
// last closing tag. If nothing follows that tag, the whole blocks are cut out instead, so "Befund
// <think>a</think>" gives "Befund" as well.
QString cleanKiAnswer(const QString& answer) {
    if (answer.isEmpty()) return {};
    const QString text = pyStrip(answer);
    if (text.contains(QStringLiteral("</think>"))) {
        const QString last = pyStrip(text.split(QStringLiteral("</think>")).last());
        if (!last.isEmpty()) return last;
    }
    // The option lets a block span several lines, and the lazy quantifier keeps text that stands
    // between two blocks.
    static const QRegularExpression thinkBlock(QStringLiteral("<think>.*?</think>"),
                                               QRegularExpression::DotMatchesEverythingOption);
    return pyStrip(QString(text).remove(thinkBlock));
}

// Collects the pages on which a document begins and turns them into ranges that cover the file
// from page 1 to the end without gap or overlap. With 10 pages, "1-3;4-7" gives the starts 1, 4
// and 8 and so the ranges 1-3, 4-7 and 8-10; the pages after the last span become a range of their
// own.
std::vector<PageRange> extractCleanPageRanges(const QString& answer, int pageCount) {
    static const QRegularExpression letters(QStringLiteral("[a-zA-Z\\n]"));
    static const QRegularExpression spans(QStringLiteral("(\\d+)\\s*(?:-|\\.\\.)\\s*(\\d+)"));
    static const QRegularExpression listed(QStringLiteral("(?:^|[;,\\s])\\s*(\\d+)"));
    static const QRegularExpression words(QStringLiteral("\\b(\\d+)\\b"));
    const QString text = cleanKiAnswer(answer).remove(letters);
    // Page 1 is a start whatever the answer says, so an answer without usable numbers leaves one
    // range with all pages.
    std::set<long long> starts{1};
    // Numbers outside 1 to pageCount are dropped, and so are digits too long for the conversion,
    // which clears ok.
    const auto addStart = [&](std::set<long long>& to, const QString& digits, long long offset) {
        bool ok = false;
        const long long value = digits.toLongLong(&ok) + offset;
        if (ok && value >= 1 && value <= pageCount) to.insert(value);
    };
    for (auto it = spans.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        addStart(starts, m.captured(1), 0);
        // The end of a span counts as a start one page later: a document that ends on page 3 means
        // the next begins on page 4. For a span that ends on the last page the result is out of
        // range and is dropped.
        addStart(starts, m.captured(2), 1);
    }
    // Adds starts that are listed singly: "1,4,8" gives 1, 4 and 8.
    for (auto it = listed.globalMatch(text); it.hasNext();) addStart(starts, it.next().captured(1), 0);
    // Last resort when nothing but page 1 was found. "(1)(4)" matches none of the patterns above,
    // yet holds two usable numbers, so 6 pages become 1-3 and 4-6. A lone "(4)" is not taken as a
    // structure and leaves the file whole.
    if (starts.size() <= 1) {
        std::vector<QString> found;
        for (auto it = words.globalMatch(text); it.hasNext();) {
            const QString digits = it.next().captured(1);
            bool ok = false;
            const long long value = digits.toLongLong(&ok);
            if (ok && value >= 1 && value <= pageCount) found.push_back(digits);
        }
        if (found.size() >= 2) {
            for (const QString& digits : found) addStart(starts, digits, 0);
        }
    }
    std::vector<PageRange> ranges;
    const std::vector<long long> sorted(starts.begin(), starts.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Each range ends on the page before the next start. The set is sorted and free of
        // duplicates, so the check below fails only for a document with no pages, which gives an
        // empty list.
        const long long end = i + 1 < sorted.size() ? sorted[i + 1] - 1 : pageCount;
        if (end >= sorted[i]) ranges.push_back({static_cast<int>(sorted[i]), static_cast<int>(end)});
    }
    return ranges;
}

// The stamped form is tried first: "EKG#11_22_33_4711.pdf" gives "4711". Otherwise digits at the
// very start count, as in "4711_Brief.pdf". The result is never empty; without a match it is
// "unbekannt".
QString patientIdFromFileName(const QString& fileName) {
    static const QRegularExpression stamped(QStringLiteral("#\\d{2}_\\d{2}_\\d{2}_(\\w+)"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression leading(QStringLiteral("^(\\d+)"));
    const QRegularExpressionMatch byStamp = stamped.match(fileName);
    if (byStamp.hasMatch()) return byStamp.captured(1);
    const QRegularExpressionMatch byDigits = leading.match(fileName);
    if (byDigits.hasMatch()) return byDigits.captured(1);
    return QStringLiteral("unbekannt");
}

// Lets runSteps await the diagnosis step without a null check. The constructor and
// setDiagnosisStep both put this object in place of a null pointer.
QCoro::Task<> NoDiagnosisStep::extractAndSendDiagnoses(QString, QString, QString, nlohmann::ordered_json, QString) {
    co_return;
}

// Shared between analyzeAndRename and runSteps, so that work and ocrDone can still be read for the
// cleanup after runSteps has thrown.
struct PdfPipeline::RunState {
    QString file;
    QString fileName;
    QString mode;
    QString tag;
    std::optional<int> workerId;
    Json pipeline;
    Json settings;
    StopQuery stop;
    // The file the steps work on: the input, or a temporary OCR copy.
    QString work;
    bool ocrDone = false;
};

// What all parts of one batch have in common. writePart receives it as const, and the shared
// pointer keeps it alive across the waits.
struct PdfPipeline::SplitBatch {
    QString inputFile;
    // The same bytes whose page texts the model was given, so the page numbers in its answer fit
    // this content.
    QByteArray bytes;
    int pageCount = 0;
    QString targetFolder;
    QString model;
    // Used for part names only and never missing: it reads "unbekannt" if the input's name held no
    // ID.
    QString patientIdText;
    QString tag;
    Json pipeline;
    Json settings;
    StopQuery stop;
};

PdfPipeline::PdfPipeline(DatabaseManager* registry, std::shared_ptr<DiagnosisStep> diagnosis, PdfPipelineTiming timing)
    : registry_(registry),
      diagnosis_(diagnosis ? std::move(diagnosis) : std::make_shared<NoDiagnosisStep>()),
      timing_(timing) {}

// The app-wide instance is looked up at each call and not in the constructor, so a pipeline can be
// built with a null registry before the database is needed.
DatabaseManager& PdfPipeline::registry() const { return registry_ ? *registry_ : DatabaseManager::instance(); }

void PdfPipeline::setDiagnosisStep(std::shared_ptr<DiagnosisStep> diagnosis) {
    diagnosis_ = diagnosis ? std::move(diagnosis) : std::make_shared<NoDiagnosisStep>();
}

QCoro::Task<> PdfPipeline::process(QString file, Json pipeline, Json settings, StopQuery stop,
                                   std::optional<int> workerId) {
    co_await analyzeAndRename(std::move(file), std::move(pipeline), std::move(settings), std::move(stop), workerId);
}

// Decides whether the file is taken at all; a stopped run, a missing file, an unlisted mode and a
// known file end here without a message. An exception from runSteps is logged and goes no further.
QCoro::Task<> PdfPipeline::analyzeAndRename(QString file, Json pipeline, Json settings, StopQuery stop,
                                            std::optional<int> workerId) {
    if (stopped(stop)) co_return;
    const bool present = co_await fileExists(file);
    if (!present) co_return;
    auto run = std::make_shared<RunState>();
    run->file = file;
    run->fileName = QFileInfo(file).fileName();
    // Has to be read before the pipeline object is moved into the run state below.
    run->mode = PdfSettings::textOr(pipeline, "modus", "Dokuorganizer");
    run->workerId = workerId;
    run->tag = getTag(run->fileName, workerId);
    run->pipeline = std::move(pipeline);
    run->settings = std::move(settings);
    run->stop = std::move(stop);
    run->work = file;
    if (!pdfPipelineModes().contains(run->mode)) co_return;
    // A split takes a batch again whatever the registry knows of its content,
    // but never one of its own parts (a row with the part's path and content).
    bool known = false;
    if (run->mode == QStringLiteral("ki_pdf_trennen")) known = co_await registry().isRegisteredAtItsPath(file);
    else known = co_await registry().istInDatenbank(file);
    if (known) co_return;
    // Kept in a variable because co_await is not allowed inside a catch block and the cleanup
    // below has to wait for file operations.
    std::exception_ptr failure;
    try {
        co_await runSteps(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) customPrint(run->tag + QStringLiteral(" [FEHLER]: ") + errorText(failure));
    // A finished run has already moved or removed the OCR copy; it is still there after an abort,
    // a stop or an exception. The comparison with the input path keeps the input itself from being
    // deleted here.
    if (run->ocrDone && run->work != run->file) {
        const bool leftOver = co_await fileExists(run->work);
        if (leftOver) co_await removeQuietly(run->work);
    }
}

// The order is OCR, text check, blank pages, then either the split or the model's name, the move,
// the registration and the GDT record. An early return leaves the input unregistered unless a
// later step had already entered it.
QCoro::Task<> PdfPipeline::runSteps(std::shared_ptr<RunState> run) {
    const PdfSettings s = PdfSettings::read(run->pipeline, run->settings);
    if (run->fileName.toLower().contains(QStringLiteral("_ocr_temp"))) co_return;
    const QString& tag = run->tag;
    const bool splitMode = run->mode == QStringLiteral("ki_pdf_trennen");
    // Mode ki_dateiname belongs to neither group: its PDF is not opened, and the new name comes
    // from the old file name alone.
    const bool contentNamed = run->mode == QStringLiteral("Dokuorganizer") || run->mode == QStringLiteral("ki_pdf_inhalt");

    std::optional<QString> patientId;
    if (splitMode) {
        // The whole name has to be digits: "4711.pdf" gives the ID 4711, "4711_a.pdf" gives none.
        // Without an ID the parts are still written, but no GDT records follow.
        static const QRegularExpression idName(QStringLiteral("^(\\d+)\\.pdf$"),
                                               QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch m = idName.match(run->fileName);
        if (m.hasMatch()) {
            patientId = m.captured(1);
            customPrint(tag + QStringLiteral(" [PATIENTEN-ID] Gültige ID '") + *patientId + QStringLiteral("' erkannt."));
        }
    }

    QString documentText;
    if (splitMode || contentNamed) {
        const OcrResult ocr = co_await optimizePdfOrientationAndOcr(run->file, tag);
        // Stored before the next possible exit, so that analyzeAndRename can find and delete the
        // copy.
        run->work = ocr.path;
        run->ocrDone = ocr.ocrDone;
        if (stopped(run->stop)) co_return;
        const PdfContent content = co_await readPdf(run->work);
        if (!content.error.isEmpty()) throw PdfError(content.error.toStdString());
        QString whole;
        for (const QString& page : content.pages) whole += page;
        whole = pyStrip(whole);
        if (whole.isEmpty()) {
            customPrint(tag + QStringLiteral(" [ABBRUCH] PDF enthaelt nach dem OCR-Versuch keinen lesbaren Text. Keine "
                                             "KI-Analyse oder Umbenennung. Quelldatei bleibt unveraendert: ") +
                        quoted(run->file));
            co_return;
        }
        // Taken before blank pages are removed and from all pages, because the diagnosis step gets
        // the full text while the model below sees only the first page.
        if (contentNamed) documentText = whole;
        // Can change the number and order positions of the pages, so both branches below read the
        // file again instead of using the content from above.
        co_await removeBlankPagesFromPdf(run->work, tag);
    }
    if (stopped(run->stop)) co_return;

    if (splitMode) {
        const QStringList parts =
            co_await splitPdf2Stages(run->work, run->file, patientId, run->pipeline, run->settings, run->stop,
                                    run->workerId);
        // Also needed when the split gave no part, since it removes the work file itself only
        // after a success.
        if (run->ocrDone && run->work != run->file) co_await removeQuietly(run->work);
        if (!parts.isEmpty() && !stopped(run->stop)) {
            // Registered only now: a batch that gave no part stays unregistered and is tried again.
            co_await registry().registriereInDatenbank(run->file);
            co_await removeQuietly(run->file);
        }
        co_return;
    }

    QString newName;
    QString gdtPatientId;
    const QString systemPrompt = PipelinePrompts::compose(run->settings, run->pipeline);
    // An answer such as "ID: 4711" and "NAME: Belastungs-EKG" on two lines gives both values.
    // Without an ID line the ID comes from the file name, and without a NAME line the whole answer
    // serves as the name.
    if (run->mode == QStringLiteral("ki_dateiname")) {
        customPrint(tag + QStringLiteral(" [KI START] Analysiere Dateiname mit ") + s.model + QStringLiteral("..."));
        const std::optional<QString> answer = co_await OllamaService::instance().chat(
            s.model, systemPrompt, QStringLiteral("Zu analysierender Dateiname: ") + QFileInfo(run->file).completeBaseName());
        // No answer becomes an empty text, which leads to an empty name and to the abort further
        // down.
        const QString cleaned = cleanKiAnswer(answer.value_or(QString()));
        static const QRegularExpression idLine(QStringLiteral("ID:\\s*(\\w+)"), QRegularExpression::UseUnicodePropertiesOption);
        static const QRegularExpression nameLine(QStringLiteral("NAME:\\s*(.+)"));
        const QRegularExpressionMatch idMatch = idLine.match(cleaned);
        gdtPatientId = idMatch.hasMatch() ? pyStrip(idMatch.captured(1)) : patientIdFromFileName(run->fileName);
        const QRegularExpressionMatch nameMatch = nameLine.match(cleaned);
        newName = pyStrip(nameMatch.hasMatch() ? nameMatch.captured(1) : cleaned);
    } else {
        const bool workThere = co_await fileExists(run->work);
        if (!workThere) co_return;
        const PdfContent cleanedContent = co_await readPdf(run->work);
        if (!cleanedContent.error.isEmpty()) throw PdfError(cleanedContent.error.toStdString());
        // The first page after the blank ones are gone, so an empty cover sheet does not end up in
        // the prompt. The check for an empty list protects front().
        const QString firstPage = cleanedContent.pages.empty() ? QString() : pyStrip(cleanedContent.pages.front());
        if (firstPage.isEmpty()) {
            customPrint(tag + QStringLiteral(" [ABBRUCH] Erste PDF-Seite enthaelt keinen lesbaren Text. Datei bleibt "
                                             "unveraendert: ") +
                        quoted(run->file));
            co_return;
        }
        customPrint(tag + QStringLiteral(" [KI START] Analysiere PDF-Inhalt mit ") + s.model + QStringLiteral("..."));
        const std::optional<QString> answer = co_await OllamaService::instance().chat(
            s.model, systemPrompt, QStringLiteral("Dokumententext:\n") + firstPage);
        newName = cleanKiAnswer(answer.value_or(QString()));
    }
    if (stopped(run->stop)) co_return;

    // Cleaned first, shortened second, and given its extension last, so the shortening cannot cut
    // off ".pdf".
    const QString safeName = truncateFilename(formatFilename(newName), kMaxNameLength);
    if (safeName.isEmpty()) {
        customPrint(tag + QStringLiteral(" [ABBRUCH] Die KI hat keinen Dateinamen geliefert. Datei bleibt unveraendert: ") +
                    quoted(run->file));
        co_return;
    }
    const QString fileName = withPdfExtension(safeName);
    const QString folder = s.targetFolder.isEmpty() ? QFileInfo(run->file).absolutePath() : s.targetFolder;
    co_await createDirectorySafely(folder);
    const QString target = co_await freeTarget(folder, fileName, run->file);
    const QString finalName = QFileInfo(target).fileName();
    // True when the input already has the wanted name in the target folder. Then nothing is
    // deleted, and a move takes place only to put the OCR copy over the input.
    const bool inPlace = target == QFileInfo(run->file).absoluteFilePath();
    // Taken before the move, because the new file is visible in the folder before its registry row
    // exists.
    OutputClaim claim(target);

    if (contentNamed) {
        // Runs ahead of the move, so nothing has been written to the target path by this run yet.
        // An exception from here ends the run with the input still in its place.
        co_await diagnosis_->extractAndSendDiagnoses(documentText, target, QString(), run->settings, tag);
    }

    std::optional<QString> moveError;
    if (!inPlace || run->ocrDone) {
        try {
            // An OCR'd copy leaves the private folder with the input's permissions.
            if (run->ocrDone) co_await moveTemporaryCopy(run->work, target, run->file);
            else co_await moveFileSafely(run->work, target);
        } catch (const std::exception& e) {
            // The return below lets the claim's destructor free the path, and analyzeAndRename
            // clears away the OCR copy.
            moveError = QString::fromUtf8(e.what());
        }
    }
    if (moveError) {
        customPrint(tag + QStringLiteral(" [FEHLER] Datei konnte nicht verschoben werden: ") + *moveError);
        co_return;
    }
    if (!inPlace) {
        // After OCR it was the copy that moved, so the input still lies in its folder and would be
        // picked up beside the renamed file.
        const bool inputLeft = co_await fileExists(run->file);
        if (inputLeft) {
            // Registered only after the new file is in place, so a failed move is tried again.
            co_await registry().registriereInDatenbank(run->file);
            // An empty text means deleted, any other text is the reason for the failure, and no
            // value means the folder gave no answer. The path is copied into the task, which
            // therefore does not depend on the run state.
            auto deleting = practiceFolders().call([file = run->file]() -> QString {
                QFile input(file);
                return input.remove() ? QString() : input.errorString();
            });
            const std::optional<QString> deleteError = co_await deleting;
            if (deleteError && deleteError->isEmpty()) {
                customPrint(tag + QStringLiteral(" [CLEANUP] Ursprüngliche Datei gelöscht: ") + run->fileName);
            } else {
                customPrint(tag + QStringLiteral(" [WARNUNG] Konnte Quelldatei nicht löschen: ") +
                            deleteError.value_or(QStringLiteral("Ordner antwortet nicht")));
            }
        }
        co_await deleteAccompanyingMetadata(run->file);
        customPrint(tag + QStringLiteral(" [ERFOLG] Umbenannt in -> ") + finalName);
    }
    // Done while the claim is still held; the other way round there would be a moment in which
    // neither the claim nor the registry knows the file.
    co_await registry().registriereInDatenbank(target);
    claim.release();
    co_await QCoro::sleepFor(timing_.afterRegistration);

    if (isGdtPipeline(run->mode, jv::text(run->pipeline, "name"))) {
        // Content modes get here without an ID, and it is taken from the input's old name, since
        // the new one comes from the model.
        if (gdtPatientId.isEmpty()) gdtPatientId = patientIdFromFileName(run->fileName);
        // If this throws, the file is already moved and registered; only the error message from
        // analyzeAndRename follows.
        co_await createGdtFile(s.gdtRequest(gdtPatientId, finalName, folder, run->workerId), run->stop);
    }
}

// Stage 1 asks the model where the documents begin, stage 2 cuts and names them. The result holds
// the parts' file names without their folder; an empty list tells runSteps not to register the
// batch.
QCoro::Task<QStringList> PdfPipeline::splitPdf2Stages(QString workFile, QString inputFile,
                                                      std::optional<QString> patientId, Json pipeline, Json settings,
                                                      StopQuery stop, std::optional<int> workerId) {
    const QString tag = getTag(QFileInfo(inputFile).fileName(), workerId);
    const bool workThere = co_await fileExists(workFile);
    if (!workThere) co_return QStringList{};
    QElapsedTimer clock;
    clock.start();
    const PdfSettings s = PdfSettings::read(pipeline, settings);
    const PdfContent content = co_await readPdf(workFile);
    if (!content.error.isEmpty()) {
        customPrint(tag + QStringLiteral(" [FEHLER] Konnte PDF nicht öffnen (") + workFile + QStringLiteral("): ") +
                    content.error);
        co_return QStringList{};
    }
    const int pageCount = static_cast<int>(content.pages.size());
    customPrint(tag + QStringLiteral(" [3/4 STUFE 1] Sende alle ") + QString::number(pageCount) +
                QStringLiteral(" Seiten zur Gesamtanalyse an Ollama..."));
    const QString userPrompt = QStringLiteral("Hier ist der vollständige Text aller ") + QString::number(pageCount) +
                               QStringLiteral(" Seiten:\n") + pageBlocks(content.pages);
    const std::optional<QString> answer = co_await OllamaService::instance().chat(
        s.model, PipelinePrompts::compose(settings, pipeline), userPrompt, 32768);
    // An answer that holds nothing but thinking text counts as no answer.
    if (!answer || cleanKiAnswer(*answer).isEmpty()) {
        // Without the structure the batch is not cut at all: it stays where it is and is tried again.
        customPrint(tag + QStringLiteral(" [KI FEHLER STUFE 1] Gesamtanalyse fehlgeschlagen: ") +
                    (answer ? QStringLiteral("leere Antwort des Modells") : QStringLiteral("keine Antwort des Modells")) +
                    QStringLiteral(". Datei bleibt unveraendert: ") + quoted(inputFile));
        co_return QStringList{};
    }
    const std::vector<PageRange> ranges = extractCleanPageRanges(*answer, pageCount);
    QStringList listed;
    for (const PageRange& r : ranges) listed << QString::number(r.start) + QLatin1Char('-') + QString::number(r.end);
    customPrint(tag + QStringLiteral(" [3/4 STUFE 1 ERFOLG] Dokumentenstruktur ermittelt (") +
                QString::number(ranges.size()) + QStringLiteral(" Teilbefunde): [") + listed.join(QStringLiteral(", ")) +
                QLatin1Char(']'));

    // Filled completely before the first part is written and not changed afterwards.
    auto batch = std::make_shared<SplitBatch>();
    batch->inputFile = inputFile;
    batch->bytes = content.bytes;
    batch->pageCount = pageCount;
    batch->targetFolder = s.targetFolder.isEmpty() ? QFileInfo(inputFile).absolutePath() : s.targetFolder;
    batch->model = s.model;
    batch->patientIdText = patientId.value_or(QStringLiteral("unbekannt"));
    batch->tag = tag;
    batch->pipeline = pipeline;
    batch->settings = settings;
    batch->stop = stop;
    co_await createDirectorySafely(batch->targetFolder);
    customPrint(tag + QStringLiteral(" [4/4 STUFE 2] Zerlege PDF in ") + QString::number(ranges.size()) +
                QStringLiteral(" Teilbefund(e) und führe Tiefenanalyse durch..."));
    QStringList parts;
    const int total = static_cast<int>(ranges.size());
    // The parts are written strictly one after the other. freeTarget looks only at files that
    // exist, so two parts given the same name become "x.pdf" and "x_1.pdf" because the first is on
    // disk when the second is named. A failed part gives no value, and the loop goes on.
    for (int k = 1; k <= total && !stopped(stop); ++k) {
        const std::optional<QString> written = co_await writePart(batch, k, total, ranges[static_cast<std::size_t>(k - 1)]);
        if (written) parts << *written;
    }
    if (!parts.isEmpty() && !stopped(stop)) {
        co_await removeQuietly(workFile);
        co_await deleteAccompanyingMetadata(workFile);
    }
    co_await QCoro::sleepFor(timing_.afterSplit);
    // Records are written only with an ID from the input's name; the text "unbekannt" in the batch
    // is not used for them.
    if (patientId && !patientId->isEmpty() && !parts.isEmpty() && !stopped(stop)) {
        customPrint(tag + QStringLiteral(" [GDT-QUEUE] Starte GDT-Importe für ") + QString::number(parts.size()) +
                    QStringLiteral(" Teildokument(e)..."));
        // The stop query is asked before each record, so a stop ends the queue between two parts.
        for (qsizetype i = 0; i < parts.size() && !stopped(stop); ++i) {
            customPrint(tag + QStringLiteral(" -> GDT-Export (") + QString::number(i + 1) + QLatin1Char('/') +
                        QString::number(parts.size()) + QStringLiteral("): ") + parts[i]);
            co_await announcePart(s.gdtRequest(*patientId, parts[i], batch->targetFolder, workerId), stop, tag);
        }
    }
    // The time includes the pause and the GDT records above, cut down to whole seconds.
    customPrint(tag + QStringLiteral(" [SPLITTING GESAMT ERFOLG] Abgeschlossen in ") +
                QString::number(clock.elapsed() / 1000) + QStringLiteral("s."));
    co_return parts;
}

// Cuts one range out of the batch, has it named and stores it. What fails inside the try block
// becomes a log line and an empty result, so the remaining parts still get their turn.
QCoro::Task<std::optional<QString>> PdfPipeline::writePart(std::shared_ptr<const SplitBatch> batch, int number,
                                                           int total, PageRange range) {
    const QString& tag = batch->tag;
    if (range.start < 1 || range.end > batch->pageCount || range.end < range.start) co_return std::nullopt;
    const QString span = QString::number(range.start) + QLatin1Char('-') + QString::number(range.end);
    customPrint(tag + QStringLiteral(" -> Analysiere Teilbefund ") + QString::number(number) + QLatin1Char('/') +
                QString::number(total) + QStringLiteral(" (Seite ") + span + QStringLiteral(")..."));
    std::optional<QString> failure;
    std::optional<QString> written;
    // Claimed by this part and to be given back if it fails (plain state, not a
    // guard object: GCC 12 mishandles destructors of locals in try blocks of coroutines).
    std::optional<QString> claimedKey;
    try {
        const QString inputFile = batch->inputFile;
        QByteArray source = batch->bytes;
        const int pages = batch->pageCount;
        // Everything is captured by value because the task runs on another thread while this
        // coroutine is suspended.
        QFuture<QByteArray> cutting = cpuExecutor().run([source, pages, range, inputFile]() -> QByteArray {
            const QString scratch = createTemporaryCopy(inputFile, QStringLiteral("_teil.pdf"));
            std::vector<int> outside;
            // Pages count from 1 in the range and from 0 in the index list. With 10 pages and the
            // range 4-7 the list is 9, 8, 7, 2, 1, 0; with the highest first, removing one page
            // does not shift the indexes still to come.
            for (int i = pages - 1; i >= 0; --i) {
                if (i + 1 < range.start || i + 1 > range.end) outside.push_back(i);
            }
            QByteArray bytes;
            QString error;
            // Caught here so that the scratch file is removed in either case; the error is thrown
            // again below and surfaces where the task is awaited.
            try {
                writePdfWithoutPages(source, outside, scratch);
                QFile file(scratch);
                if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
                else error = file.errorString();
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
            }
            QFile::remove(scratch);
            if (!error.isEmpty()) throw PdfError(error.toStdString());
            return bytes;
        });
        const QByteArray part = co_await cutting;
        const QString named = co_await analyzeDeepSingleReport(part, batch->model, batch->patientIdText, tag,
                                                               batch->settings, batch->pipeline);
        const QString name = withPdfExtension(named);
        // No path counts as the part's own, so any file already there, the batch included, leads
        // to a numbered name.
        const QString target = co_await freeTarget(batch->targetFolder, name, QString());
        const QString key = ProcessingPaths::keyFor(target);
        // The key is remembered only if this call added it; otherwise a failure would free a claim
        // held by somebody else.
        if (activeProcessingPaths().add(key)) claimedKey = key;
        auto writing = practiceFolders().call(
            [target, part] {
                // The view points into the task's own copy of part, which keeps the bytes alive
                // until the write is done.
                common::write_file_atomic(target.toStdString(), std::string_view(part.constData(), part.size()));
                return true;
            },
            FileSystemExecutor::kNoLimit);
        const std::optional<bool> done = co_await writing;
        if (!done) throw std::runtime_error("Zielordner antwortet nicht");
        co_await registry().registriereInDatenbank(target);
        // The part often lies in the batch's own input folder, where the split
        // mode does not ask the registry for the content: the claim keeps the
        // runner off it for as long as the app runs (and its row after a restart).
        claimedKey.reset();
        written = QFileInfo(target).fileName();
        customPrint(tag + QStringLiteral(" [ERFOLG SPLIT] Seite ") + span + QStringLiteral(" -> ") + *written);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    // After a success the key was reset above, so only a failed part gives its path back.
    if (claimedKey) activeProcessingPaths().remove(*claimedKey);
    if (failure) {
        customPrint(tag + QStringLiteral(" [FEHLER TEIL ") + QString::number(number) + QStringLiteral("] Fehler bei Teil ") +
                    span + QStringLiteral(": ") + *failure);
    }
    co_return written;
}

// Finds a name for one part and falls back to a general one if the text cannot be read or the
// answer is missing or too short. An exception from the model call itself is not caught here and
// makes writePart give up the part.
QCoro::Task<QString> PdfPipeline::analyzeDeepSingleReport(QByteArray partPdf, QString model, QString patientId,
                                                          QString tag, Json settings, Json pipeline) {
    QString name;
    QFuture<std::vector<QString>> reading = cpuExecutor().run([partPdf] { return pdfPageTexts(partPdf); });
    std::optional<QString> failure;
    std::vector<QString> pages;
    try {
        pages = co_await reading;
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!failure) {
        const QString userPrompt = QStringLiteral("Befundtext zur Analyse (") + QString::number(pages.size()) +
                                   QStringLiteral(" Seiten):\n") + pageBlocks(pages);
        const std::optional<QString> answer = co_await OllamaService::instance().chat(
            model, PipelinePrompts::compose(settings, pipeline, QStringLiteral("anweisung_detail")), userPrompt);
        if (answer) {
            // Only the first line counts, and of it what follows the last semicolon and then the
            // last colon: "1-3; Titel: Laborbefund" gives "Laborbefund". Without a semicolon
            // lastIndexOf returns -1, so the cut starts at 0 and keeps the whole line.
            QString line = cleanKiAnswer(*answer).section(QLatin1Char('\n'), 0, 0);
            line = pyStrip(line.mid(line.lastIndexOf(QLatin1Char(';')) + 1));
            if (line.contains(QLatin1Char(':'))) line = pyStrip(line.mid(line.lastIndexOf(QLatin1Char(':')) + 1));
            name = truncateFilename(formatFilename(line), kMaxNameLength);
        }
    } else {
        customPrint(tag + QStringLiteral(" [KI FEHLER] Einzelanalyse fehlgeschlagen: ") + *failure);
    }
    // Anything under five characters, such as "EKG" or an empty name, is replaced by the general
    // name. Several such parts on one day get the same text, and freeTarget tells them apart by
    // number.
    if (name.size() >= 5) co_return name;
    co_return QStringLiteral("Ambulanter-Bericht-Befund-Patient-") + patientId + QLatin1Char('_') +
        QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy"));
}

// One object serves all modes, and runs may share it. Data of a single run therefore belongs in
// RunState or SplitBatch and not in the pipeline's members.
void registerPdfPipeline(PipelineDispatcher& dispatcher, std::shared_ptr<PdfPipeline> pipeline) {
    for (const QString& mode : pdfPipelineModes()) dispatcher.registerHandler(mode, pipeline);
}

namespace {
// The app's document pipeline serves its modes from the start, with the app's
// registry and the diagnoses sent to the practice software.
[[maybe_unused]] const bool registered = [] {
    // Runs while static objects are initialized, before main. The null registry makes the pipeline
    // look up the app's instance only when it handles a file.
    registerPdfPipeline(PipelineDispatcher::instance(),
                        std::make_shared<PdfPipeline>(nullptr, std::make_shared<DiagnosisExtraction>()));
    return true;
}();
}  // namespace

}  // namespace orvane::app
