#pragma once
// The window shell's side of the app: the main window, the two host channels
// and the lifecycle report. main.cpp puts them together.
#include <QString>

#include <functional>

class QClipboard;
class QGuiApplication;
class QMainWindow;

namespace orvane::app {
class AppLifecycle;
class HostChannels;
}  // namespace orvane::app

namespace orvane::host {

// "orvane/clipboard": "hasStrings" answers whether the clipboard offers plain
// text, from its list of formats alone; the content is never read.
void registerClipboardChannel(app::HostChannels& channels, QClipboard* clipboard);

// Shows the folder chooser; the chosen folder's path, or an empty text when
// the user cancelled.
using FolderChooser = std::function<QString()>;
QString chooseDirectoryWithDialog();

// "orvane/folders": "chooseDirectory" answers the chosen path, or no value.
void registerFolderChannel(app::HostChannels& channels, FolderChooser chooser = chooseDirectoryWithDialog);

// The last window closing reports "detached" to the app before the event
// loop ends.
void connectLifecycle(QGuiApplication& application, app::AppLifecycle& lifecycle);

// Title and size of the main window.
void prepareMainWindow(QMainWindow& window);

}  // namespace orvane::host
