#pragma once
// The window shell's side of the app: the main window, the two host channels
// and the lifecycle report. main.cpp puts them together.
#include <QString>

#include <functional>

class QClipboard;
class QGuiApplication;
class QMainWindow;
class QWidget;

namespace orvane::app {
class AppLifecycle;
class HostChannels;
}  // namespace orvane::app

namespace orvane::host {

// "orvane/clipboard": "hasStrings" answers whether the clipboard offers plain
// text, from its list of formats alone; the content is never read.
void registerClipboardChannel(app::HostChannels& channels, QClipboard* clipboard);

// Shows the folder chooser, opened in `startFolder` (the app looked it up
// off the UI thread: the folder its field names, else the base folder, else
// home); the chosen folder's path, or an empty text when the user cancelled.
using FolderChooser = std::function<QString(const QString& startFolder)>;

inline constexpr auto kFolderDialogTitle = "Basisordner auswählen oder neuen Ordner anlegen";

// Qt's own folder dialog, modal over `parent`: folders only, one of them, new
// folders can be made in it. OK answers the chosen folder's path (no
// scheme); Escape, closing or a folder that is not local answer an empty text.
// It opens in `startFolder` when one is given, which is used as it is: no
// look at the file system here, where a share that hangs would hold the window.
QString chooseDirectoryWithDialog(QWidget* parent, const QString& startFolder);

// "orvane/folders": "chooseDirectory" (argument: the folder to open in,
// optional) answers the chosen path, or no value.
void registerFolderChannel(app::HostChannels& channels, FolderChooser chooser);

// The last window closing reports "detached" to the app before the event
// loop ends.
void connectLifecycle(QGuiApplication& application, app::AppLifecycle& lifecycle);

// Title, size and position of the main window. The four plugins a macOS host
// registers (charset conversion, file chooser, microphone recorder,
// preference store) are the app's own services here, so the shell registers
// none, and the restorable-state answer has no Linux meaning.
void prepareMainWindow(QMainWindow& window);

}  // namespace orvane::host
