/*
 * Takes a checked update from download to the exit of the app. install() makes a work folder,
 * streams the archive into it, compares the hash and passes the folder to launchUpdater(), which
 * starts a separate updater process. From then on the two processes talk through files in that
 * folder: the updater's "ready" and "error.txt" are polled, and "cancel" is written when the app
 * gives up. Once the updater is ready and no pipeline task is active, stopServicesAndExit() shuts
 * the services down and requests the exit. File work runs on a one-job executor, so the coroutines
 * wait for it without blocking their own thread.
 */
#include "core/update/update_installer.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "core/runtime/network_failure.h"
#include "core/files/processed_file_registry.h"
#include "core/runtime/executors.h"
#include "core/shell/backend_runtime.h"
#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"
#include "core/shell/platform.h"
#include "orvane/common/atomic_file.h"
#include "orvane/common/unique_fd.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace orvane::app {
namespace {

// 1 MiB, used both as the largest single read and as the limit of the reply's buffer.
constexpr qint64 kReadBlock = 1 << 20;
constexpr std::chrono::milliseconds kDownloadPoll{5};

// The installer's own file work (archive writes, markers), one job after
// another so that chunks reach the file in order.
BoundedExecutor& updateFiles() {
    static BoundedExecutor executor(QStringLiteral("Update-Dateien"), 1);
    return executor;
}

fs::path toPath(const QString& p) { return fs::path(p.toStdString()); }

// One look at the updater's marker files. An error.txt that is empty still sets `error`, to an
// empty text, so test the optional and not its content.
struct Markers {
    bool ready = false;
    std::optional<QString> error;
};

Markers readMarkers(const fs::path& work) {
    Markers m;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present too. A failing
    // lookup sets ec and yields no known type, which reads as "not there" and lets the next poll
    // try again.
    m.ready = fs::exists(fs::symlink_status(work / "ready", ec));
    if (fs::exists(fs::symlink_status(work / "error.txt", ec))) {
        std::ifstream in(work / "error.txt", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        m.error = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    }
    return m;
}

// The folder name is taken by value, as in the other coroutines here: a reference could dangle
// once the coroutine is suspended.
QCoro::Task<Markers> markersOf(QString work) {
    auto reading = updateFiles().run([path = toPath(work)] { return readMarkers(path); });
    Markers m = co_await reading;
    co_return m;
}

QCoro::Task<> writeCancel(QString work, QString reason) {
    auto writing = updateFiles().run([path = toPath(work) / "cancel", text = reason.toStdString()] {
        common::write_file_atomic(path, text);
    });
    co_await writing;
}

// Accepts both letter cases, which is why install() lowers the expected hash before comparing.
bool hasHashForm(const QString& s) {
    if (s.size() != 64) return false;
    for (QChar c : s) {
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                         (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!hex) return false;
    }
    return true;
}

// Checks the result again before anything is fetched, since install() accepts whatever
// UpdateCheckResult it is given. It also guarantees that the optionals install() dereferences
// later (URL, hash, version) are set.
bool isInstallable(const UpdateCheckResult& r) {
    if (r.status != UpdateStatus::updateAvailable || !r.verified || !r.downloadUrl || !r.sha256 || !r.version) return false;
    const QUrl url(*r.downloadUrl, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() && url.userInfo().isEmpty() &&
           url.path().toLower().endsWith(QLatin1String(".zip")) && hasHashForm(*r.sha256);
}

// write() may take less than it was offered: if 4096 bytes of a 1048576-byte block go out, the
// next call starts at offset 4096 with the remaining 1044480. A call interrupted by a signal is
// repeated; any other error throws.
void writeAll(int fd, const QByteArray& block) {
    for (qsizetype done = 0; done < block.size();) {
        const ssize_t n = ::write(fd, block.constData() + done, static_cast<std::size_t>(block.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "update.zip");
        done += n;
    }
}

}  // namespace

UpdateInstaller::UpdateInstaller(UpdateInstallerOptions options) : options_(std::move(options)) {}

QCoro::Task<QString> UpdateInstaller::newDirectory() {
    const QString updates =
        options_.updatesFolder ? options_.updatesFolder() : platform::applicationSupportFolder() + QStringLiteral("/Updates");
    auto making = updateFiles().run([base = toPath(updates)] {
        fs::create_directories(base);
        // mkdtemp replaces the six X in place and creates the folder under that name, so `pattern`
        // holds the real path afterwards and two installations never share a folder.
        std::string pattern = (base / "release-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), pattern);
        return QString::fromStdString(pattern);
    });
    QString folder = co_await making;
    co_return folder;
}

QCoro::Task<> UpdateInstaller::install(UpdateCheckResult result, UpdateProgress progress) {
    // Calling an empty std::function throws, so a missing callback becomes one that does nothing.
    if (!progress) progress = [](const QString&) {};
    if (!isInstallable(result)) throw UpdateInstallError(QStringLiteral("Kein verifiziertes Update-Archiv vorhanden."));
    const QString work = co_await newDirectory();
    const QString archive = work + QStringLiteral("/update.zip");
    std::exception_ptr failure;
    try {
        progress(QStringLiteral("Update wird heruntergeladen..."));
        co_await download(*result.downloadUrl, archive, progress);
        progress(QStringLiteral("Download wird geprüft..."));
        // download() has waited for the file to be closed by now, so the hash covers the complete
        // archive although it runs on another executor.
        auto hashing = cpuExecutor().run([path = toPath(archive)] { return sha256OfFile(path); });
        const std::optional<std::string> hash = co_await hashing;
        // A hash that could not be computed counts as a mismatch. Only the expected side is
        // lowered, so the comparison relies on sha256OfFile giving lowercase hex.
        if (!hash || QString::fromStdString(*hash) != result.sha256->toLower()) {
            throw UpdateInstallError(QStringLiteral("SHA-256 stimmt nicht überein. Installation abgebrochen."));
        }
        progress(QStringLiteral("App und Sonvale-Server werden aktualisiert..."));
        co_await launchUpdater(work, *result.sha256, *result.version, progress);
    } catch (...) {
        // C++ allows no co_await inside a handler, so the exception is kept, the archive is
        // removed below, and only then is it thrown again.
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // The work folder stays (the updater may still read its markers); only
    // the archive goes.
    auto removing = updateFiles().run([path = toPath(archive)] {
        // A failed removal is ignored so that the caller still gets the original error.
        std::error_code ec;
        fs::remove(path, ec);
    });
    co_await removing;
    std::rethrow_exception(failure);
}

QCoro::Task<> UpdateInstaller::download(QString url, QString file, UpdateProgress progress) {
    const UpdateInstallerTiming timing = options_.timing;
    QNetworkAccessManager http;
    QNetworkRequest request = updateRequest(QUrl(url), options_.extraCertificates);
    // Redirects are not followed: a 302 arrives as a status other than 200 and ends the download
    // below. The archive can thus come only from the URL that was checked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Declared after the client, so it goes first.
    const std::unique_ptr<QNetworkReply> reply(http.get(request));
    // Once this much is unread, Qt stops taking data from the socket. Without the limit, a server
    // faster than the disk would fill memory.
    reply->setReadBufferSize(kReadBlock);
    // Stops the transfer and returns the exception for the caller to throw, so each use reads
    // `throw fail(...)`.
    auto fail = [&reply](const QString& message) {
        reply->abort();
        return UpdateInstallError(message);
    };

    const auto asked = Clock::now();
    // Ends when a status line has arrived or the reply has finished without one, as after a
    // refused connection; the latter is reported through the reply's own error.
    while (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !reply->isFinished()) {
        if (Clock::now() - asked >= timing.response) {
            throw fail(QStringLiteral("Zeitlimit überschritten: Der Download-Server antwortet nicht."));
        }
        co_await QCoro::sleepFor(kDownloadPoll);
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) throw UpdateInstallError(networkFailureText(reply->error(), reply->errorString()));
    if (status.toInt() != 200) {
        throw fail(httpErrorText(QStringLiteral("Download meldet HTTP %1").arg(status.toInt()), status.toInt(), {}));
    }
    // Stays empty when the server sends no length, as with chunked transfer. Then there is no
    // percentage, and only the running count enforces the size limit.
    std::optional<qint64> announced;
    if (const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader); length.isValid()) {
        announced = length.toLongLong();
        if (*announced < 1 || *announced > kMaxArchiveBytes) throw fail(QStringLiteral("Ungültige Downloadgröße."));
    }

    auto opening = updateFiles().run([path = toPath(file)] {
        auto fd = std::make_shared<common::UniqueFd>(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!*fd) throw std::system_error(errno, std::generic_category(), path.string());
        return fd;
    });
    const std::shared_ptr<common::UniqueFd> out = co_await opening;

    qint64 count = 0;
    qint64 lastPercent = -1;
    auto lastData = Clock::now();
    for (;;) {
        // Data is looked for before isFinished(), because a finished reply can still hold unread
        // bytes; the other order would cut off the end of the archive.
        if (reply->bytesAvailable() > 0) {
            const QByteArray block = reply->read(kReadBlock);
            count += block.size();
            // Checked before the block is written, so the file never grows past the limit. Exactly
            // 2147483648 bytes still pass.
            if (count > kMaxArchiveBytes) throw fail(QStringLiteral("Update überschreitet die maximale Größe."));
            // Written before the next block is read: the archive never sits in memory.
            auto writing = updateFiles().run([out, block] { writeAll(out->get(), block); });
            co_await writing;
            // Restarted after each written block, so the limit measures silence and not the whole
            // download. A slow transfer may take hours as long as no gap reaches timing.chunk.
            lastData = Clock::now();
            if (announced) {
                // Whole percent, rounded down: 1 MiB of 3 MiB gives 33. The callback runs only
                // when this number changes, not for each block.
                const qint64 percent = count * 100 / *announced;
                if (percent != lastPercent) {
                    lastPercent = percent;
                    progress(QStringLiteral("Update wird heruntergeladen: %1%").arg(percent));
                }
            }
            continue;
        }
        if (reply->isFinished()) break;
        if (Clock::now() - lastData >= timing.chunk) {
            throw fail(QStringLiteral("Zeitlimit überschritten: Der Download liefert keine Daten mehr."));
        }
        co_await QCoro::sleepFor(kDownloadPoll);
    }
    auto closing = updateFiles().run([out] {
        // fsync and close can report write errors that write() did not, so both must succeed
        // before the file is hashed.
        if (::fsync(out->get()) != 0 || out->close() != 0) {
            throw std::system_error(errno, std::generic_category(), "update.zip");
        }
    });
    co_await closing;
    // Tested before the reply's error, so a connection cut short of an announced length is
    // reported as an incomplete download. Without an announced length, the error test that follows
    // has to catch it.
    if (count == 0 || (announced && count != *announced)) {
        throw UpdateInstallError(QStringLiteral("Update-Download ist unvollständig."));
    }
    if (reply->error() != QNetworkReply::NoError) throw UpdateInstallError(networkFailureText(reply->error(), reply->errorString()));
}

QCoro::Task<> UpdateInstaller::launchUpdater(QString workFolder, QString sha256, QString version, UpdateProgress progress) {
    // Repeated from install() because this method is public and can be called directly.
    if (!progress) progress = [](const QString&) {};
    const UpdateInstallerTiming timing = options_.timing;
    const QString backend = options_.backendDirectory ? options_.backendDirectory() : bundledBackendDirectory();
    const QString program = backendPythonExecutable(backend, QString());
    const QFileInfo programInfo(program);
    if (!programInfo.isFile() || !programInfo.isExecutable()) {
        throw UpdateInstallError(QStringLiteral("Das mitgelieferte Programm basion fehlt: ") + program);
    }
    const qint64 pid = options_.processId ? options_.processId() : QCoreApplication::applicationPid();
    const QString executable = options_.executablePath ? options_.executablePath() : platform::executablePath();

    QProcess updater;
    updater.setProgram(program);
    updater.setArguments({QStringLiteral("--update-app"), QStringLiteral("--work"), workFolder, QStringLiteral("--hash"),
                          sha256, QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--executable"),
                          executable, QStringLiteral("--version"), version});
    updater.setStandardInputFile(QProcess::nullDevice());
    // Both streams append to one file, so neither overwrites what the other has written.
    const QString log = workFolder + QStringLiteral("/updater.log");
    updater.setStandardOutputFile(log, QIODevice::Append);
    updater.setStandardErrorFile(log, QIODevice::Append);
    // Detached: the updater outlives the app it replaces.
    if (!updater.startDetached()) {
        throw UpdateInstallError(QStringLiteral("Das Update-Programm konnte nicht gestartet werden: ") + updater.errorString());
    }

    const auto preparationEnds = Clock::now() + timing.preparation;
    for (;;) {
        // The markers are read before the clock is checked, so an updater that gets ready during
        // the last pause still counts.
        const Markers m = co_await markersOf(workFolder);
        if (m.ready) break;
        if (m.error) throw UpdateInstallError(*m.error);
        if (Clock::now() >= preparationEnds) {
            // Written before the throw, so the cancel file is in place by the time the caller
            // learns of the failure.
            co_await writeCancel(workFolder, QStringLiteral("timeout"));
            throw UpdateInstallError(QStringLiteral("Update-Vorbereitung abgebrochen (Zeitlimit)."));
        }
        co_await QCoro::sleepFor(timing.preparationPoll);
    }

    AppServices& services = options_.services ? options_.services() : appServices();
    const auto idleEnds = Clock::now() + timing.idle;
    for (;;) {
        // A missing runner counts as idle. Nothing suspends between this test and the runner's
        // stop(), so keep it that way: a wait in between would let new tasks begin.
        if (!services.pipelineRunner || !services.pipelineRunner->hasActiveTasks()) {
            co_await stopServicesAndExit(workFolder);
            co_return;
        }
        progress(QStringLiteral("Update bereit. Warte auf das Ende der Dateiverarbeitung..."));
        if (Clock::now() >= idleEnds) break;
        const Markers m = co_await markersOf(workFolder);
        if (m.error) break;
        co_await QCoro::sleepFor(timing.idlePoll);
    }
    co_await writeCancel(workFolder, QStringLiteral("not idle"));
    throw UpdateInstallError(QStringLiteral("Dateiverarbeitung laeuft noch; Update nicht installiert."));
}

// Called once the updater is ready and the pipelines are idle. Either the exit is requested and
// the method returns, or the backend fails to stop, and then the update is cancelled, the runner
// and folder API are started again and an error is thrown.
QCoro::Task<> UpdateInstaller::stopServicesAndExit(QString workFolder) {
    AppServices& services = options_.services ? options_.services() : appServices();
    if (services.pipelineRunner) {
        QCoro::Task<> stopping = services.pipelineRunner->stop();
        co_await stopping;
    }
    if (services.folderApi) services.folderApi->stop();
    QString failure;
    try {
        if (services.speechBackend) {
            QCoro::Task<> stopping = services.speechBackend->stopServerForUpdate();
            co_await stopping;
        }
    } catch (...) {
        // Kept as text because the cancel file and the restart need co_await, which a handler does
        // not allow. An empty text stands for a stop without failure.
        failure = errorText(std::current_exception());
    }
    if (failure.isEmpty()) {
        // QCoreApplication::exit only asks the event loop to end, so control comes back here and
        // install() returns normally.
        if (options_.exitProcess) options_.exitProcess(0);
        else QCoreApplication::exit(0);
        co_return;
    }
    co_await writeCancel(workFolder, QStringLiteral("server did not stop"));
    // The app goes on running, so it must go on processing files.
    QString restartFailure;
    try {
        if (services.pipelineRunner) {
            QCoro::Task<> starting = services.pipelineRunner->start();
            co_await starting;
        }
        if (services.folderApi) {
            QCoro::Task<> starting = services.folderApi->start();
            co_await starting;
        }
    } catch (...) {
        // Only logged: the error thrown below should name why the update failed, not what followed
        // from it.
        restartFailure = errorText(std::current_exception());
    }
    if (!restartFailure.isEmpty()) {
        customPrint(QStringLiteral("Dienste nach abgebrochenem Update nicht wieder gestartet: ") + restartFailure);
    }
    throw UpdateInstallError(QStringLiteral("Sonvale-Server konnte nicht sauber beendet werden: ") + failure);
}

}  // namespace orvane::app
