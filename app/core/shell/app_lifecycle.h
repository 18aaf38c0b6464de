#pragma once
// Lifecycle events of the app as the window shell reports them. "detached"
// comes when the last window has closed, just before the shell ends the
// event loop; services stop themselves on it.
#include <QObject>

namespace orvane::app {

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    static AppLifecycle& instance();

    // Called by the window shell.
    void reportDetached() { emit detached(); }

signals:
    void detached();

private:
    AppLifecycle() = default;
};

}  // namespace orvane::app
