// Window shell: owns the QApplication, the main window and the host channels,
// and hands the window to the app's start-up.
#include <QCoreApplication>
#include <QMainWindow>

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/account/admin_configuration.h"
#include "core/account/admin_password_setup.h"

#include "core/shell/app_lifecycle.h"
#include "core/shell/app_startup.h"
#include "core/shell/guarded_zone.h"
#include "core/shell/host_channels.h"
#include "host_shell.h"
#include "ui/first_screen.h"

namespace {

// `orvane --set-admin-password`: no window, no display needed.
int setAdminPassword(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
    const orvane::app::AdminConfiguration configuration(orvane::app::defaultPreferenceStore());
    return orvane::app::setAdminPasswordFromInput(STDIN_FILENO, stderr, configuration);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--set-admin-password") == 0) return setAdminPassword(argc, argv);
    // Qt's messages reach the log console from the very first one.
    orvane::app::installGuardedZone();
    orvane::app::GuardedApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane"));
    QApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));

    QMainWindow window;
    orvane::host::prepareMainWindow(window);

    auto& channels = orvane::app::HostChannels::instance();
    orvane::host::registerClipboardChannel(channels, QApplication::clipboard());
    orvane::host::registerFolderChannel(channels, [&window](const QString& startFolder) {
        return orvane::host::chooseDirectoryWithDialog(&window, startFolder);
    });
    orvane::host::connectLifecycle(application, orvane::app::AppLifecycle::instance());
    orvane::app::startApp(window, channels, orvane::app::ui::appStartupSteps());
    window.show();
    // The process ends with the event loop's status.
    const int status = application.exec();
    // The channels go with the window they answer for.
    channels.setHandler(QString::fromLatin1(orvane::app::kClipboardChannel), {});
    channels.setHandler(QString::fromLatin1(orvane::app::kFoldersChannel), {});
    return status;
}
