/*
 * Turns one recording into a transcript JSON through a chain of awaited steps. runSteps does the
 * work, from the registry lookup to the removal of side files, and processAudio around it logs
 * failures and removes the temporary files. The two share a Run, whose converting flag tells
 * processAudio whether those files may exist and how to word an error. The recording is registered
 * only after its transcript is written, so a run that ends early leaves it unregistered. A static
 * initialiser at the end hooks the pipeline into the dispatcher.
 */
#include "pipelines/audio_pipeline.h"

#include <QCoro/QCoroProcess>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files/processed_file_registry.h"
#include "core/runtime/executors.h"
#include "core/settings/json_values.h"
#include "core/settings/pipeline_prompts.h"
#include "core/settings/whisper_config.h"
#include "core/shell/backend_runtime.h"
#include "core/shell/log_console.h"
#include "core/shell/platform.h"
#include "orvane/common/atomic_file.h"
#include "orvane/common/json_limits.h"
#include "orvane/common/json_text.h"
#include "pipelines/ollama_service.h"
#include "core/files/private_child_process.h"
#include "core/files/temporary_copies.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace jv = json_values;

const QString kDefaultModel = QStringLiteral("gemma4:31b-mlx");
// The failure text for a practiceFolders() call that comes back without a value, as opposed to one
// that ran and found nothing.
const QString kUnreachable = QStringLiteral("Netzlaufwerk antwortet nicht");

// A failure of the conversion, transcription or writing steps; what() is the
// text after "Verarbeitung fehlgeschlagen: ".
class ProcessingFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text travels as UTF-8 inside the exception and is read back with fromUtf8 in processAudio,
// so umlauts survive the trip.
[[noreturn]] void fail(const QString& text) { throw ProcessingFailure(text.toStdString()); }

// An empty StopQuery counts as "not stopped"; calling it without the first test would throw
// std::bad_function_call if it is a std::function.
bool stopped(const StopQuery& stop) { return stop && stop(); }

// exitCode is 0 even for a program that never started, so callers must look at started before they
// trust it.
struct ProgramRun {
    bool started = false;
    bool stopped = false;
    int exitCode = 0;
    QString errors;  // standard error, or why it did not start
};

// One run of an outside program to its end, without a shell. A stop request
// ends it at once: the recording is taken up again after the next start.
QCoro::Task<ProgramRun> runProgram(QString program, QStringList arguments, StopQuery stop) {
    QProcess process;
    // The converted recording and its transcript hold patient data.
    makePrivateChild(process);
    // With the null device as input the child reads end-of-file instead of waiting for an answer.
    // Its standard output is discarded; only standard error is kept, for the error text.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    auto coro = qCoro(process);
    ProgramRun run;
    auto starting = coro.start(program, arguments);
    run.started = co_await starting;
    if (!run.started) {
        run.errors = process.errorString();
        co_return run;
    }
    // Waits in slices of 200 ms so that the stop request is looked at between them; a long
    // transcription therefore reacts within about that time.
    while (process.state() != QProcess::NotRunning) {
        auto waiting = coro.waitForFinished(std::chrono::milliseconds{200});
        co_await waiting;
        // The state is read again because the program may have ended during the wait; such a run
        // is not marked as stopped.
        if (process.state() != QProcess::NotRunning && stopped(stop)) {
            run.stopped = true;
            process.kill();
            // -1 waits without a limit. The killed child must have ended before the QProcess goes
            // out of scope at the end of this coroutine.
            auto ending = coro.waitForFinished(std::chrono::milliseconds{-1});
            co_await ending;
        }
    }
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    // After a crash or a kill exitCode() holds no meaningful value, so -1 stands in and the
    // callers' test for a non-zero code catches it.
    run.exitCode = process.exitStatus() == QProcess::CrashExit ? -1 : process.exitCode();
    co_return run;
}

// An unreadable file and invalid JSON both give nullopt; callers cannot tell them apart. A valid
// document of another kind, such as an array, is returned, so callers check is_object()
// themselves.
std::optional<Json> readJsonFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    Json parsed = orvane::common::parse_json_or_discarded<Json>(file.readAll().toStdString());
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

struct EmailMetadata {
    QString path, subject, body;
};

// The e-mail JSON beside a recording: the first ".json" file of its folder
// that names it under "attachment" or has its base name.
std::optional<EmailMetadata> findEmailMetadata(const QString& recording) {
    const QFileInfo info(recording);
    const QString name = info.fileName();
    const QString base = info.completeBaseName();
    QDir dir(info.absolutePath());
    // Sorting by name makes the choice repeatable when several files would match: the first in
    // name order wins, whichever of the two rules it meets.
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (!entry.filePath().toLower().endsWith(u".json")) continue;
        const std::optional<Json> parsed = readJsonFile(entry.filePath());
        // A broken or non-object JSON file does not end the search; the next entry is tried.
        if (!parsed || !parsed->is_object()) continue;
        const bool named = parsed->contains("attachment") && jv::text(*parsed, "attachment") == name;
        // For "call.01.wav" the complete base name is "call.01", so "call.01.json" matches without
        // an "attachment" entry, while "call.json" needs one.
        if (!named && entry.completeBaseName() != base) continue;
        return EmailMetadata{entry.absoluteFilePath(), jv::text(*parsed, "subject"), jv::text(*parsed, "body")};
    }
    return std::nullopt;
}

// An empty field means "not known" and is written to the transcript as an empty string.
struct PatientData {
    QString firstName, lastName, birthDate, phone;
};

// Writes the transcript under the first free name "<base>.json", "<base>_1.json", ...
QString writeTranscript(const QString& folder, const QString& base, const std::string& text) {
    QString name = base + QStringLiteral(".json");
    // If "call.json" and "call_1.json" exist, the loop ends with "call_2.json". Existing files,
    // including an e-mail JSON of the same name, are thus stepped over.
    for (int counter = 1; QFileInfo::exists(QDir(folder).filePath(name)); ++counter) {
        name = base + QLatin1Char('_') + QString::number(counter) + QStringLiteral(".json");
    }
    const QString path = QDir(folder).filePath(name);
    common::write_file_atomic(path.toStdString(), text);
    return path;
}

// The local time as the app's toolkit writes it in ISO 8601 form, with microseconds.
QString isoNow() {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // QDateTime holds milliseconds only, so the last three digits are added by hand:
    // 1700000000123456 µs gives 1700000000123 ms, whose fraction prints as "123", followed by the
    // remainder "456". The padding keeps a remainder of 7 as "007".
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(micros / 1000);
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
}

// Accepts a number or a string holding one, such as " 12.5 ". Null, other types, unreadable text
// and "inf" or "nan" in a string all become 0, which leaves a maximum over segments unchanged.
double numberOf(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        bool ok = false;
        const double parsed = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
        return ok && std::isfinite(parsed) ? parsed : 0.0;
    }
    return 0.0;
}

}  // namespace

// The state of one recording. It lives in processAudio's coroutine frame and is lent to runSteps
// by reference, so the paths are still there for the clean-up after runSteps has ended or thrown.
struct AudioPipeline::Run {
    QString path, fileName, tag;
    Json pipeline, settings;
    StopQuery stop;
    // Both stay empty until runSteps sets them, just before converting becomes true; use them only
    // when that flag is set.
    QString wavPath, outputBase;
    bool converting = false;  // the steps whose failures are "Verarbeitung fehlgeschlagen"
    QString prefix() const { return tag + QLatin1Char(' '); }
};

AudioPipeline::AudioPipeline(DatabaseManager* registry) : registry_(registry) {}

// The fallback is looked up at the time of use, so constructing a pipeline without a registry does
// not touch the DatabaseManager singleton.
DatabaseManager& AudioPipeline::registry() const { return registry_ ? *registry_ : DatabaseManager::instance(); }

QCoro::Task<> AudioPipeline::process(QString file, Json pipeline, Json settings, StopQuery stop,
                                     std::optional<int> workerId) {
    co_await processAudio(std::move(file), std::move(pipeline), std::move(settings), std::move(stop), workerId);
}

QCoro::Task<> AudioPipeline::processAudio(QString path, Json pipeline, Json settings, StopQuery stop,
                                          std::optional<int> workerId) {
    Run run;
    run.path = path;
    run.fileName = QFileInfo(path).fileName();
    run.tag = getTag(run.fileName, workerId);
    run.pipeline = std::move(pipeline);
    run.settings = std::move(settings);
    run.stop = std::move(stop);
    // The handlers only note what happened. The clean-up further down has to co_await, which C++
    // forbids inside a catch block.
    QString failure;
    bool inSteps = false;
    try {
        auto steps = runSteps(run);
        co_await steps;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
        inSteps = run.converting;
    } catch (...) {
        failure = QStringLiteral("unbekannter Fehler");
        inSteps = run.converting;
    }
    if (!failure.isEmpty()) {
        customPrint(run.prefix() + (inSteps ? QStringLiteral("[AUDIO FEHLER] Verarbeitung fehlgeschlagen: ")
                                            : QStringLiteral("[AUDIO FEHLER] ")) +
                    failure);
    }
    // Runs after success, stop and failure alike. The flag matters: before it is set outputBase is
    // empty, and the second name would be a bare ".json" in the working directory. Removing a file
    // that was never created does nothing.
    if (run.converting) {
        auto removing = practiceFolders().perform([files = QStringList{run.wavPath, run.outputBase + QStringLiteral(".json")}] {
            for (const QString& f : files) QFile::remove(f);
        });
        co_await removing;
    }
}

QCoro::Task<> AudioPipeline::runSteps(Run& run) {
    const QString prefix = run.prefix();
    auto checking = practiceFolders().call([path = run.path] { return QFileInfo(path).isFile(); });
    const std::optional<bool> present = co_await checking;
    // No answer from the folder is handled like a missing file: the run ends quietly and the
    // recording stays unregistered.
    if (!present.value_or(false)) co_return;
    auto asking = registry().istInDatenbank(run.path);
    const bool known = co_await asking;
    if (known || stopped(run.stop)) co_return;

    customPrint(QLatin1Char('\n') + prefix + QStringLiteral("[START AUDIO] Verarbeite Audiodatei: ") + run.fileName);
    QString targetFolder = jv::trimmedText(run.pipeline, "ziel_pfad");
    // Without a "ziel_pfad" the transcript goes beside the recording, which is why the later steps
    // must tell it apart from the recording's side files.
    if (targetFolder.isEmpty()) targetFolder = QFileInfo(run.path).absolutePath();
    co_await createDirectorySafely(targetFolder);
    const QString systemPrompt = PipelinePrompts::compose(run.settings, run.pipeline);
    QString model = jv::trimmedText(run.settings, "ki_modell");
    if (model.isEmpty()) model = kDefaultModel;

    const WhisperConfig whisper = WhisperConfig::fromSettings(run.settings);
    const QString program = whisper.cliBinary();
    const QString modelFile = whisper.modelFile();
    auto locating = appFiles().call([program, modelFile] {
        // A bare name is looked up on the search path, as the start would.
        const bool programThere = platform::isAbsolutePath(program) ? QFileInfo(program).isFile()
                                                                     : !QStandardPaths::findExecutable(program).isEmpty();
        return programThere && QFileInfo(modelFile).isFile();
    });
    const std::optional<bool> whisperReady = co_await locating;
    // Checked before any temporary file is made. Returning here, rather than throwing, prints this
    // one message with its hint to the settings and leaves the recording unregistered.
    if (!whisperReady.value_or(false)) {
        customPrint(prefix + QStringLiteral("[AUDIO FEHLER] Whisper-Programm oder Modell (") + modelFile +
                    QStringLiteral(") fehlt. Bitte Einstellungen → Spracherkennung prüfen."));
        co_return;
    }

    auto searching = practiceFolders().call([path = run.path] { return findEmailMetadata(path); });
    const std::optional<std::optional<EmailMetadata>> searched = co_await searching;
    // Folds two levels into one: the outer optional is empty when the folder gave no answer, the
    // inner one when no JSON matched. Either way the recording is processed without e-mail
    // context.
    const std::optional<EmailMetadata> email = searched.value_or(std::nullopt);
    QString emailContext;
    if (email) {
        // This text serves twice: it is appended to the model's prompt, and the telephone number
        // is searched in it if the model names none.
        emailContext = QStringLiteral("\n\nE-Mail Metadaten:\nBetreff: ") + email->subject + QStringLiteral("\nInhalt: ") +
                       email->body;
        // The JSON is registered before the transcription has succeeded. A later attempt still
        // finds it, because findEmailMetadata goes by the folder's content and does not ask the
        // registry.
        auto registering = registry().registriereInDatenbank(email->path);
        co_await registering;
    }

    auto preparing = prepareTemporaryCopies();
    const QString unprepared = co_await preparing;
    // converting is still false here, so this failure is logged without "Verarbeitung
    // fehlgeschlagen".
    if (!unprepared.isEmpty()) fail(unprepared);
    // From here on the temporary files exist and are removed whatever happens.
    run.outputBase = temporaryCopyPath(run.path, QString());
    run.wavPath = run.outputBase + QStringLiteral("_tmp.wav");
    // Set only after both paths are filled in, since processAudio deletes by these paths as soon
    // as the flag is true.
    run.converting = true;

    customPrint(prefix + QStringLiteral(" -> 1/3 Konvertiere Audio (ffmpeg)..."));
    // A path that begins with "-" would read as an option.
    const QString input = run.path.startsWith(QLatin1Char('-')) ? QFileInfo(run.path).absoluteFilePath() : run.path;
    // "-y" overwrites a WAV left under the same name; ffmpeg could not ask, as its input is the
    // null device. The remaining options give 16 kHz, one channel and 16-bit samples.
    const QStringList ffmpegArguments{QStringLiteral("-y"),   QStringLiteral("-i"),    input,
                                      QStringLiteral("-ar"),  QStringLiteral("16000"), QStringLiteral("-ac"),
                                      QStringLiteral("1"),    QStringLiteral("-c:a"),  QStringLiteral("pcm_s16le"),
                                      run.wavPath};
    auto converting = runProgram(bundledBackendTool(), ffmpegArguments, run.stop);
    const ProgramRun converted = co_await converting;
    // The stop test comes before the failure test: a killed ffmpeg has exit code -1 and would
    // otherwise be logged as an error. It also catches a stop that arrives just after a normal
    // end.
    if (stopped(run.stop)) co_return;
    if (!converted.started || converted.exitCode != 0) fail(QStringLiteral("FFmpeg Fehler: ") + converted.errors);

    customPrint(prefix + QStringLiteral(" -> 2/3 Transkribiere Audio (Whisper)..."));
    // "-of" takes the output path without its extension and "-oj" adds ".json". The reading step
    // below and the clean-up in processAudio both rely on that name.
    const QStringList whisperArguments{QStringLiteral("-m"),
                                       modelFile,
                                       QStringLiteral("-l"),
                                       whisper.language,
                                       QStringLiteral("-f"),
                                       run.wavPath,
                                       QStringLiteral("-oj"),
                                       QStringLiteral("-of"),
                                       run.outputBase,
                                       QStringLiteral("--entropy-thold"),
                                       QStringLiteral("2.8"),
                                       QStringLiteral("--logprob-thold"),
                                       QStringLiteral("-1.0")};
    QElapsedTimer clock;
    clock.start();
    auto transcribing = runProgram(program, whisperArguments, run.stop);
    const ProgramRun transcribed = co_await transcribing;
    if (stopped(run.stop)) co_return;
    if (!transcribed.started || transcribed.exitCode != 0) fail(QStringLiteral("Whisper Fehler: ") + transcribed.errors);
    customPrint(prefix + QStringLiteral(" -> Whisper abgeschlossen in ") + QString::number(clock.elapsed() / 1000) +
                QStringLiteral("s."));

    auto reading = practiceFolders().call([file = run.outputBase + QStringLiteral(".json")]() -> std::optional<QByteArray> {
        QFile output(file);
        if (!output.open(QIODevice::ReadOnly)) return std::nullopt;
        return output.readAll();
    });
    const std::optional<std::optional<QByteArray>> read = co_await reading;
    // The outer optional is empty when the call gave no answer, which is a logged failure. The
    // inner one is empty when the file could not be opened, which ends the run without a message.
    if (!read) fail(kUnreachable);
    if (!*read) co_return;
    Json whisperOutput;
    try {
        whisperOutput = orvane::common::parse_json<Json>((*read)->toStdString());
    } catch (const std::exception& e) {
        fail(QStringLiteral("Whisper-Ausgabe unlesbar: ") + QString::fromUtf8(e.what()));
    }
    const Transcription transcription = extractTextAndDuration(whisperOutput);

    customPrint(prefix + QStringLiteral(" -> 3/3 Extrahiere Patientendaten mit Ollama (") + model + QStringLiteral(")..."));
    PatientData patient;
    const QString userPrompt = QStringLiteral("Transkript:\n") + transcription.text + emailContext;
    auto chatting = OllamaService::instance().chat(model, systemPrompt, userPrompt);
    const std::optional<QString> answer = co_await chatting;
    // The model is optional to the result: without an answer, or with one that contains no braces,
    // the patient fields stay empty and the transcript is still written.
    if (answer) {
        // The greedy match runs from the first "{" to the last "}", across line breaks, so prose
        // around the object is dropped: 'Ergebnis: {"firstName":"ada"} Ende' leaves
        // '{"firstName":"ada"}'.
        static const QRegularExpression block(QStringLiteral("\\{[\\s\\S]*\\}"));
        const QRegularExpressionMatch found = block.match(*answer);
        if (found.hasMatch()) {
            QString parseError;
            try {
                const Json data = orvane::common::parse_json<Json>(found.captured(0).toStdString());
                if (!data.is_object()) throw std::invalid_argument("kein JSON-Objekt");
                patient.firstName = _capitalize(jv::text(data, "firstName"));
                patient.lastName = _capitalize(jv::text(data, "lastName"));
                patient.birthDate = jv::trimmedText(data, "birthDate");
                // The number is accepted under three spellings of the key; the first one with a
                // non-empty value wins.
                for (const char* key : {"patientPhoneNumber", "patientphonenumber", "phoneNumber"}) {
                    patient.phone = jv::trimmedText(data, key);
                    if (!patient.phone.isEmpty()) break;
                }
            } catch (const std::exception& e) {
                parseError = QString::fromUtf8(e.what());
            }
            if (!parseError.isEmpty()) {
                // Discards fields filled before the exception, so the result never mixes half an
                // answer with the fallback.
                patient = PatientData{};
                customPrint(prefix + QStringLiteral("[KI FEHLER] JSON konnte nicht geparst werden: ") + parseError);
                // The fallback searches the transcript, not the model's answer, and takes the
                // first date in day.month.year form, for example "3.7.1958".
                static const QRegularExpression date(QStringLiteral("\\d{1,2}\\.\\d{1,2}\\.\\d{4}"));
                const QRegularExpressionMatch dated = date.match(transcription.text);
                if (dated.hasMatch()) patient.birthDate = dated.captured(0);
            }
        }
    }
    // Stands outside the answer block, so it also helps when the model gave no answer at all.
    // "Rufnummer: 030 555-01" in the subject or body yields "030 555-01".
    if (patient.phone.isEmpty() && !emailContext.isEmpty()) {
        static const QRegularExpression number(QStringLiteral("Rufnummer:\\s*([\\d+\\-\\s]+)"));
        const QRegularExpressionMatch called = number.match(emailContext);
        if (called.hasMatch()) patient.phone = jv::trimmed(called.captured(1));
    }

    std::optional<QString> emailPath;
    if (email) emailPath = email->path;
    // Must come before the transcript is written and the side files are removed. The transcript
    // may be named "<base>.json" and has a "timestamp" of its own, which readEmailDate would
    // otherwise take for the e-mail's date.
    auto dating = readEmailDate(run.path, emailPath);
    const std::optional<QString> emailDate = co_await dating;
    // ordered_json keeps the keys in the order given here. A missing e-mail date becomes null,
    // whereas missing patient data becomes empty strings.
    const Json document = {
        {"sourceFile", QFileInfo(run.path).absoluteFilePath().toStdString()},
        {"timestamp", isoNow().toStdString()},
        {"emailDate", emailDate ? Json(emailDate->toStdString()) : Json(nullptr)},
        {"text", transcription.text.toStdString()},
        {"language", whisper.language.toStdString()},
        {"model", "whisper-cpp"},
        {"durationSeconds", transcription.durationSeconds},
        {"patientFirstName", patient.firstName.toStdString()},
        {"patientLastName", patient.lastName.toStdString()},
        {"patientBirthDate", patient.birthDate.toStdString()},
        {"patientPhoneNumber", patient.phone.toStdString()},
    };
    auto writing = practiceFolders().call([folder = targetFolder, base = QFileInfo(run.path).completeBaseName(),
                                           text = common::app_json_text(document)] {
        return writeTranscript(folder, base, text);
    });
    const std::optional<QString> transcriptPath = co_await writing;
    if (!transcriptPath) fail(kUnreachable);

    // Registered only once the transcript is on disk. If the run ends before this point, the
    // recording is transcribed again; if a transcript was already written, the new one gets the
    // next free name.
    auto registeringRecording = registry().registriereInDatenbank(run.path);
    co_await registeringRecording;
    auto registeringTranscript = registry().registriereInDatenbank(*transcriptPath);
    co_await registeringTranscript;
    customPrint(prefix + QStringLiteral("[AUDIO ERFOLG] Transkript gespeichert: ") + QFileInfo(*transcriptPath).fileName());

    // The e-mail JSON was still in place while the transcript's name was chosen, so the two paths
    // differ and this removal cannot hit the transcript.
    if (email) {
        auto removing = practiceFolders().perform([file = email->path] { QFile::remove(file); });
        co_await removing;
    }
    // The transcript may lie beside the recording under the name of its side file.
    const QStringList keep{*transcriptPath};
    auto cleaning = deleteAccompanyingMetadata(run.path, keep);
    co_await cleaning;
}

QCoro::Task<std::optional<QString>> AudioPipeline::readEmailDate(QString recordingPath, std::optional<QString> metadataJson) {
    try {
        auto reading = practiceFolders().call([recordingPath, metadataJson]() -> std::optional<QString> {
            const QFileInfo info(recordingPath);
            const QString stemPath = QDir(info.path()).filePath(info.completeBaseName());
            // For "/in/call.wav" the order is call.wav.meta, call.meta, the given metadataJson,
            // call.wav.json, call.json. The ".meta" files hold the date under "emailDate", the
            // others under "timestamp".
            std::vector<std::pair<QString, const char*>> candidates{{recordingPath + QStringLiteral(".meta"), "emailDate"},
                                                                    {stemPath + QStringLiteral(".meta"), "emailDate"}};
            if (metadataJson) candidates.emplace_back(*metadataJson, "timestamp");
            candidates.emplace_back(recordingPath + QStringLiteral(".json"), "timestamp");
            candidates.emplace_back(stemPath + QStringLiteral(".json"), "timestamp");
            for (const auto& [file, key] : candidates) {
                if (!QFileInfo(file).isFile()) continue;
                const std::optional<Json> parsed = readJsonFile(file);
                // The first existing file decides. If it is unreadable or its value is no date,
                // the result is none and later candidates are not tried.
                if (!parsed || !parsed->is_object()) return std::nullopt;
                const QString value = jv::text(*parsed, key);
                return readsAsDateTime(value) ? std::optional<QString>(value) : std::nullopt;
            }
            return std::nullopt;
        });
        const std::optional<std::optional<QString>> date = co_await reading;
        co_return date.value_or(std::nullopt);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

bool AudioPipeline::readsAsDateTime(const QString& text) {
    // The ISO 8601 forms the toolkit's DateTime.parse takes: date with or
    // without dashes, optional time with fractions, optional zone.
    static const QRegularExpression form(QStringLiteral(
        "^([+-]?\\d{4,6})-?(\\d\\d)-?(\\d\\d)"
        "(?:[ T](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"
        "( ?[zZ]| ?([-+])(\\d\\d)(?::?(\\d\\d))?)?)?$"));
    // Checks the form only, not the ranges: "20240506" and "2024-05-06T07:08:09Z" pass, and so
    // does "2024-13-45", while "06.05.2024" and an empty text do not.
    return form.match(text).hasMatch();
}

AudioPipeline::Transcription AudioPipeline::extractTextAndDuration(const Json& whisperOutput) {
    Transcription out;
    Json segments = Json::array();
    if (whisperOutput.is_object()) {
        // The first key that holds an array is used, even if that array is empty. If neither does,
        // segments stays empty and the result is no text and a duration of 0.
        for (const char* key : {"transcription", "segments"}) {
            const auto it = whisperOutput.find(key);
            if (it != whisperOutput.end() && it->is_array()) {
                segments = *it;
                break;
            }
        }
    }
    QStringList parts;
    double longest = 0;
    for (const Json& segment : segments) {
        if (!segment.is_object()) continue;
        const QString text = jv::trimmed(jv::text(segment, "text"));
        // Blank segments are left out so that joining does not produce double spaces; their end
        // times still count below.
        if (!text.isEmpty()) parts << text;
        const auto offsets = segment.find("offsets");
        Json end;
        // "offsets.to" is preferred to "end". Both are tested for first, because operator[] on a
        // const JSON object requires the key to exist. With neither, end stays null and numberOf
        // gives 0.
        if (offsets != segment.end() && offsets->is_object() && offsets->contains("to")) end = (*offsets)["to"];
        else if (segment.contains("end")) end = segment["end"];
        double seconds = numberOf(end);
        if (seconds > 1000) seconds /= 1000;  // whisper.cpp's offsets are milliseconds
        // Takes the largest end time rather than the last one, so the order of the segments does
        // not matter.
        longest = std::max(longest, seconds);
    }
    out.text = jv::trimmed(parts.join(QLatin1Char(' ')));
    // Rounds to two decimals by way of text: 12.346 becomes "12.35" and then 12.35.
    out.durationSeconds = QString::number(longest, 'f', 2).toDouble();
    return out;
}

// Only the very first character is raised, so " anna-LENA " becomes "Anna-lena".
QString AudioPipeline::_capitalize(const QString& text) {
    const QString t = jv::trimmed(text);
    if (t.isEmpty()) return t;
    return t.left(1).toUpper() + t.mid(1).toLower();
}

void registerAudioPipeline(PipelineDispatcher& dispatcher, std::shared_ptr<AudioPipeline> pipeline) {
    dispatcher.registerHandler(audioPipelineMode(), std::move(pipeline));
}

namespace {
// The app's audio pipeline serves its mode from the start, with the app's registry.
[[maybe_unused]] const bool registered = [] {
    // Runs during static initialisation, before main. The pipeline is built without a registry, so
    // DatabaseManager::instance() is first called when a recording is processed.
    registerAudioPipeline(PipelineDispatcher::instance(), std::make_shared<AudioPipeline>());
    return true;
}();
}  // namespace

}  // namespace orvane::app
