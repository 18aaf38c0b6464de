/*
 * Runs one playback as a chain of coroutines: the WAV bytes go to a file in a new folder, a child
 * process reads that file, and the folder is removed again. Disk work is passed to appFiles(),
 * while the player runs as a QProcess that is awaited in place. playWav has charge of the folder
 * once createFile has returned it; until then createFile clears up after its own write errors.
 * Failures leave as exceptions, with PlaybackProcessError kept for the player process itself.
 */
#include "backend/speaker_playback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <QCoro/QCoroProcess>

#include <optional>

#include "core/runtime/executors.h"

namespace orvane::app::backend {
namespace {

struct Prepared {
    QString folder;
    QString error;
};

QCoro::Task<QString> createFile(const PlaybackRequest& request) {
    const QString pattern = QDir::tempPath() + QLatin1Char('/') + request.folderPrefix + QStringLiteral("XXXXXX");
    const QString fileName = request.fileName;
    const QByteArray wav = request.wav;
    auto creating = appFiles().call([pattern, fileName, wav] {
        QTemporaryDir dir(pattern);
        Prepared out;
        if (!dir.isValid()) {
            out.error = dir.errorString();
            return out;
        }
        // Without this the folder would vanish when `dir` goes out of scope at the end of the
        // lambda, before the player could open the file.
        dir.setAutoRemove(false);
        out.folder = dir.path();
        QFile f(dir.filePath(fileName));
        if (!f.open(QIODevice::WriteOnly) || f.write(wav) != wav.size()) out.error = f.errorString();
        return out;
    });
    const std::optional<Prepared> prepared = co_await creating;
    if (!prepared) throw std::runtime_error("Der temporäre Ordner antwortet nicht.");
    if (!prepared->error.isEmpty()) {
        // The path is empty when no folder could be made, and QDir on an empty path means the
        // working directory, so this check keeps the removal away from it.
        if (!prepared->folder.isEmpty()) QDir(prepared->folder).removeRecursively();
        throw std::runtime_error(
            QStringLiteral("Temporäre Audiodatei konnte nicht geschrieben werden: %1").arg(prepared->error).toStdString());
    }
    co_return prepared->folder;
}

QCoro::Task<bool> removeFolder(QString folder) {
    auto removing = appFiles().call([folder] { return QDir(folder).removeRecursively(); });
    const std::optional<bool> removed = co_await removing;
    co_return removed.value_or(false);
}

// A failed start, a run past the limit, a crash and a nonzero exit code all end in
// PlaybackProcessError.
QCoro::Task<> runPlayer(QString program, QString file, QString processName, std::chrono::milliseconds limit) {
    QProcess process;
    process.setProgram(program);
    process.setArguments({file});
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    auto starting = qCoro(process).waitForStarted(10000);
    if (!co_await starting) {
        throw PlaybackProcessError(QStringLiteral("%1: %2").arg(processName, process.errorString()).toStdString());
    }
    auto finishing = qCoro(process).waitForFinished(static_cast<int>(limit.count()));
    if (!co_await finishing) {
        // The child gets up to 5 s to end after the kill, before `process` is destroyed and the
        // caller removes the folder.
        process.kill();
        auto ending = qCoro(process).waitForFinished(5000);
        co_await ending;
        throw PlaybackProcessError(
            QStringLiteral("%1: Wiedergabe nach %2 s abgebrochen").arg(processName).arg(limit.count() / 1000).toStdString());
    }
    // The exit code means nothing after a crash, so the exit status is tested first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString stderrText = QString::fromUtf8(process.readAllStandardError()).trimmed();
        throw PlaybackProcessError(QStringLiteral("%1: %2").arg(processName, stderrText).toStdString());
    }
}

}  // namespace

QString findPlayer(const QStringList& players) {
    for (const QString& name : players) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty()) return found;
    }
    return {};
}

QCoro::Task<> playWav(PlaybackRequest request, QStringList players, std::chrono::milliseconds limit) {
    const QString player = findPlayer(players);
    if (player.isEmpty()) {
        throw std::runtime_error(QStringLiteral("Kein Wiedergabeprogramm gefunden (%1).")
                                     .arg(players.join(QStringLiteral(" oder ")))
                                     .toStdString());
    }
    QCoro::Task<QString> creating = createFile(request);
    const QString folder = co_await creating;
    // A catch block cannot contain co_await, so the exception waits here until the folder is
    // removed; it is then rethrown ahead of any cleanup error.
    std::exception_ptr failure;
    try {
        const QString name = request.processName.isEmpty() ? QFileInfo(player).fileName() : request.processName;
        QCoro::Task<> playing = runPlayer(player, QDir(folder).filePath(request.fileName), name, limit);
        co_await playing;
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<bool> removing = removeFolder(folder);
    const bool removed = co_await removing;
    if (failure) std::rethrow_exception(failure);
    if (!removed && request.reportCleanupFailure) {
        throw std::runtime_error(
            QStringLiteral("Temporärer Ordner konnte nicht gelöscht werden: %1").arg(folder).toStdString());
    }
}

}  // namespace orvane::app::backend
