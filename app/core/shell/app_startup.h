#pragma once
// The app's entry, run by the window shell inside its event loop:
//  1. the guarded zone (see guarded_zone.h),
//  2. the clipboard binding, before any widget of the app exists,
//  3. hand-over to a newer installed copy: when one was opened, the process
//     ends with exit code 0 before any setting is read,
//     then one copy per user: a second start asks the running copy to come
//     forward, says so and ends with exit code 0, before any setting is read,
//     and the temporary copies an earlier run left are removed,
//  4. the settings store,
//  5. the practice-software exchange folders,
//  6. the app root in the main window.
// A failure in 4 or 5 is reported as one "UNCAUGHT ERROR: " line and the root
// is not shown. The start-up starts no backend and no voice bot. At the quit
// the document programs still running are ended and the temporary copies
// removed.
#include <QCoro/QCoroTask>

#include <functional>

#include "core/shell/orvane_app.h"

class QMainWindow;
class QWidget;

namespace orvane::app {

class HostChannels;

struct StartupSteps {
    // True when a newer installed copy was opened; a failure counts as false.
    std::function<QCoro::Task<bool>()> openNewerInstalledCopy;
    // True when this is the one copy of the user (or no lock could be made);
    // false when another copy runs, which was asked to bring `window` forward.
    std::function<QCoro::Task<bool>(QMainWindow* window)> claimSingleInstance;
    // Tells the user that the app already runs; ends once that is read.
    std::function<QCoro::Task<>(QMainWindow* window)> reportAlreadyRunning;
    // Removes what an earlier run left in the private folder of temporary copies.
    std::function<QCoro::Task<>()> clearTemporaryCopies;
    std::function<QCoro::Task<>()> initSettings;
    std::function<QCoro::Task<>()> ensureFolders;
    // Ends the process with the given code (the event loop's exit).
    std::function<void(int)> exitProcess;
    // What the app root shows; the screens layer supplies it.
    FirstScreenFactory firstScreen;
};

// The real services of the app; `firstScreen` is left for the screens layer.
StartupSteps defaultStartupSteps();

// Makes `content` the window's central widget without changing the window's
// frame (size and position), then or when the content changes later.
void placeKeepingFrame(QMainWindow& window, QWidget* content);

// Steps 3 to 6; an error of steps 4 or 5 leaves the coroutine.
QCoro::Task<> runStartup(QMainWindow& window, StartupSteps steps);

// Qt's own German texts (file and folder dialogs, standard buttons), from the
// toolkit's installed translations; once per process. False, with a warning
// in the log, when they are not installed: Qt's dialogs then stay English.
bool installToolkitTranslations();

// Steps 1 and 2 now, then steps 3 to 6 guarded, once the event loop runs.
// The toolkit's German texts are installed with step 2.
void startApp(QMainWindow& window, const HostChannels& channels, StartupSteps steps);

}  // namespace orvane::app
