#pragma once
// Installs a verified update: downloads the archive with hard size limits,
// checks its SHA-256, hands it to the updater (`basion --update-app` from the
// bundled backend folder), waits until the updater is ready and the document
// pipelines are idle, stops the app's services and ends the app so that the
// updater can put the new release in place.
#include <QCoro/QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "core/shell/app_services.h"
#include "core/update/update_service.h"

namespace orvane::app {

// A failed installation; what() is the German text the caller shows.
class UpdateInstallError : public std::runtime_error {
public:
    explicit UpdateInstallError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

struct UpdateInstallerTiming {
    std::chrono::milliseconds response{30000};      // until the download's answer arrives
    std::chrono::milliseconds chunk{60000};         // for each piece of the body
    std::chrono::milliseconds preparation{300000};  // until the updater is ready
    std::chrono::milliseconds preparationPoll{200};
    std::chrono::milliseconds idle{1200000};        // until the pipelines are idle
    std::chrono::milliseconds idlePoll{1000};
};

struct UpdateInstallerOptions {
    UpdateInstallerTiming timing;
    QList<QSslCertificate> extraCertificates;  // trusted beside the system's
    // Each empty one means the app's own: the bundled backend folder, the
    // "Updates" folder in the application-support folder, this process's id
    // and executable, QCoreApplication::exit, appServices().
    std::function<QString()> backendDirectory;
    std::function<QString()> updatesFolder;
    std::function<qint64()> processId;
    std::function<QString()> executablePath;
    std::function<void(int)> exitProcess;
    std::function<AppServices&()> services;
};

using UpdateProgress = std::function<void(const QString&)>;

class UpdateInstaller {
public:
    static constexpr qint64 kMaxArchiveBytes = qint64{1} << 31;  // 2 GiB, itself allowed

    explicit UpdateInstaller(UpdateInstallerOptions options = {});

    // Throws UpdateInstallError (or an outside error with its own text). On
    // success the app's exit has been requested when it returns; the caller
    // then shows nothing more.
    QCoro::Task<> install(UpdateCheckResult result, UpdateProgress progress);

    // The hand-over to the updater and the waits after it (used by install).
    QCoro::Task<> launchUpdater(QString workFolder, QString sha256, QString version, UpdateProgress progress);

    // A new private (0700) folder "release-…" in the updates folder.
    QCoro::Task<QString> newDirectory();

private:
    QCoro::Task<> download(QString url, QString file, UpdateProgress progress);
    QCoro::Task<> stopServicesAndExit(QString workFolder);

    UpdateInstallerOptions options_;
};

}  // namespace orvane::app
