#include "pipelines/pdf_ocr.h"

#include <QCoro/QCoroProcess>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <chrono>
#include <exception>
#include <stdexcept>

#include "core/files/private_child_process.h"
#include "core/files/temporary_copies.h"
#include "core/shell/backend_runtime.h"
#include "core/shell/log_console.h"
#include "pipelines/pipeline_temp_files.h"

namespace orvane::app {
namespace {

const QString kOcrProgram = QStringLiteral("ocrmypdf");

struct OcrRun {
    enum class Outcome { Written, Failed, NotStarted };
    Outcome outcome = Outcome::Failed;
    QString failure;  // "ExitCode <n>: <standard error>", or why it did not start
};

// One run of the program to its end; no shell, no time limit (a long
// document takes as long as the OCR needs).
QCoro::Task<OcrRun> runOcrProgram(QString program, QStringList arguments, QProcessEnvironment environment,
                                  QString outputPath) {
    QProcess process;
    // Its output and the page images it keeps meanwhile hold the document.
    makePrivateChild(process, environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    auto coro = qCoro(process);
    auto starting = coro.start(program, arguments);
    const bool started = co_await starting;
    if (!started) co_return OcrRun{OcrRun::Outcome::NotStarted, process.errorString()};
    auto finishing = coro.waitForFinished(std::chrono::milliseconds{-1});
    co_await finishing;
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    const bool crashed = process.exitStatus() == QProcess::CrashExit;
    // A program ended by a signal reports the signal's number as a negative code.
    const int code = crashed ? -process.exitCode() : process.exitCode();
    if (!crashed && code == 0 && QFileInfo::exists(outputPath)) co_return OcrRun{OcrRun::Outcome::Written, {}};
    co_return OcrRun{OcrRun::Outcome::Failed,
                     QStringLiteral("ExitCode ") + QString::number(code) + QStringLiteral(": ") + errors.trimmed()};
}

}  // namespace

QCoro::Task<OcrResult> optimizePdfOrientationAndOcr(QString pdfPath, QString tag) {
    const QString prefix = tag + QLatin1Char(' ');
    const OcrResult unchanged{false, pdfPath};
    QString output;
    QString failure;
    try {
        customPrint(prefix + QStringLiteral("[1/4 OCR START] Optimiere PDF (Drehung, OCR erneuern)..."));
        auto preparing = prepareTemporaryCopies();
        const QString unprepared = co_await preparing;
        if (!unprepared.isEmpty()) throw std::runtime_error(unprepared.toStdString());
        output = temporaryCopyPath(pdfPath, QString::fromLatin1(kOcrTempSuffix));
        const EnvironmentEntries added = ocrProcessEnvironment(backendDirectory(), qEnvironmentVariable("PATH"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QString searchPath;
        for (const auto& [name, value] : added) {
            environment.insert(name, value);
            if (name == QLatin1String("PATH")) searchPath = value;
        }
        // Looked up here because QProcess would search the app's own PATH, not the OCR environment's.
        const QString program = QStandardPaths::findExecutable(kOcrProgram, searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts));
        // A relative path that begins with "-" would read as an option.
        const QString input = pdfPath.startsWith(QLatin1Char('-')) ? QFileInfo(pdfPath).absoluteFilePath() : pdfPath;
        auto notStarted = [&](const QString& error) {
            customPrint(prefix + QStringLiteral("[1/4 OCR WARNUNG] OCR-Programm \"") + kOcrProgram +
                        QStringLiteral("\" konnte nicht gestartet werden: ") + error + QStringLiteral(". Suchpfad: ") +
                        searchPath);
        };
        if (program.isEmpty()) {
            notStarted(QStringLiteral("Programm nicht gefunden"));
            co_return unchanged;
        }

        const QStringList redo{QStringLiteral("--redo-ocr"), QStringLiteral("--rotate-pages"), QStringLiteral("-l"),
                               QStringLiteral("deu"), input, output};
        auto redoing = runOcrProgram(program, redo, environment, output);
        const OcrRun first = co_await redoing;
        if (first.outcome == OcrRun::Outcome::Written) {
            customPrint(prefix + QStringLiteral("[1/4 OCR FERTIG] PDF optimiert."));
            co_return OcrResult{true, output};
        }
        if (first.outcome == OcrRun::Outcome::NotStarted) {
            notStarted(first.failure);
            co_return unchanged;
        }

        customPrint(prefix + QStringLiteral("[1/4 OCR HINWEIS] --redo-ocr fehlgeschlagen: ") + first.failure +
                    QStringLiteral(". Versuche Fallback (vorhandenen Text behalten, Scans begradigen)..."));
        const QStringList skip{QStringLiteral("--skip-text"), QStringLiteral("--rotate-pages"), QStringLiteral("--deskew"),
                               QStringLiteral("-l"), QStringLiteral("deu"), input, output};
        auto skipping = runOcrProgram(program, skip, environment, output);
        const OcrRun second = co_await skipping;
        if (second.outcome == OcrRun::Outcome::Written) {
            customPrint(prefix + QStringLiteral("[1/4 OCR FERTIG] PDF per Fallback optimiert."));
            co_return OcrResult{true, output};
        }
        failure = second.failure;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    customPrint(prefix + QStringLiteral("[1/4 OCR WARNUNG] OCR komplett fehlgeschlagen. (") + failure +
                QLatin1Char(')'));
    if (!output.isEmpty()) QFile::remove(output);
    co_return unchanged;
}

}  // namespace orvane::app
