#include "host_shell.h"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMimeData>
#include <QScreen>
#include <QUrl>

#include "core/shell/app_lifecycle.h"
#include "core/shell/host_channels.h"

namespace orvane::host {

using app::MethodResult;

namespace {

bool offersPlainText(const QMimeData* data) {
    if (data == nullptr) return false;
    const QStringList formats = data->formats();
    for (const QString& format : formats) {
        if (format == QLatin1String("text/plain") || format.startsWith(QLatin1String("text/plain;"))) return true;
    }
    return false;
}

}  // namespace

void registerClipboardChannel(app::HostChannels& channels, QClipboard* clipboard) {
    channels.setHandler(QString::fromLatin1(app::kClipboardChannel),
                        [clipboard](const QString& method, const QVariant&) {
                            if (method != QLatin1String("hasStrings")) return MethodResult::notImplemented();
                            return MethodResult::success(offersPlainText(clipboard->mimeData(QClipboard::Clipboard)));
                        });
}

QString chooseDirectoryWithDialog(QWidget* parent, const QString& startFolder) {
    // Qt's own dialog rather than a desktop's: it always offers "Create New
    // Folder", keeps the title and stays modal over the window.
    QFileDialog dialog(parent, QString::fromUtf8(kFolderDialogTitle));
    dialog.setObjectName(QStringLiteral("orvaneFolderDialog"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (!startFolder.isEmpty()) dialog.setDirectory(startFolder);
    if (dialog.exec() != QDialog::Accepted) return {};
    const QList<QUrl> chosen = dialog.selectedUrls();
    if (chosen.isEmpty() || !chosen.first().isLocalFile()) return {};
    return chosen.first().toLocalFile();
}

void registerFolderChannel(app::HostChannels& channels, FolderChooser chooser) {
    channels.setHandler(QString::fromLatin1(app::kFoldersChannel),
                        [chooser = std::move(chooser)](const QString& method, const QVariant& arguments) {
                            if (method != QLatin1String("chooseDirectory")) return MethodResult::notImplemented();
                            const QString path = chooser(arguments.toString());
                            return path.isEmpty() ? MethodResult::success() : MethodResult::success(path);
                        });
}

void connectLifecycle(QGuiApplication& application, app::AppLifecycle& lifecycle) {
    // Emitted synchronously while the last window closes; the event loop ends
    // only afterwards, so the app's clean-up runs first.
    QObject::connect(&application, &QGuiApplication::lastWindowClosed, &lifecycle,
                     [&lifecycle] { lifecycle.reportDetached(); });
    application.setQuitOnLastWindowClosed(true);
}

void prepareMainWindow(QMainWindow& window) {
    window.setObjectName(QStringLiteral("orvaneMainWindow"));
    window.setWindowTitle(QStringLiteral("Orvane"));
    QSize size(1200, 760);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        size = size.boundedTo(screen->availableSize());
        window.resize(size);
        window.move(screen->availableGeometry().center() - QPoint(size.width() / 2, size.height() / 2));
    } else {
        window.resize(size);
    }
    // The content never resizes the window (see placeKeepingFrame), so the
    // window itself keeps a usable least size.
    window.setMinimumSize(QSize(800, 560).boundedTo(size));
}

}  // namespace orvane::host
