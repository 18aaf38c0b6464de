#pragma once
// One copy of the app per user. Two copies would process every document
// twice (two OCR runs, two renames, two GDT records), and the second one's
// folder API and voice bot would fight the first's.
//
// The first start takes an exclusive lock (flock) on a file in the user's
// runtime folder; the kernel lets go of it when the process ends, also when
// it is killed, so a stale lock never keeps the app from starting. It then
// listens on a local socket beside the lock (owner-only). A later start finds
// the lock taken, asks the running copy through the socket to bring its
// window forward (where the desktop allows that) and is refused.
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

class QLocalServer;
class QWidget;

namespace orvane::app {

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        Won,          // this is the one copy
        Running,      // another copy of this user runs; it was asked to come forward
        Unavailable,  // no lock could be made (no runtime folder): started anyway, and logged
    };

    // The lock file and the socket; `folder` empty: the user's runtime folder.
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock (on the app-files executor). Once won, a later start's
    // request calls `raise` on the UI thread.
    QCoro::Task<Claim> claim(std::function<void()> raise);

    // What a raise request may take before the socket is dropped.
    static constexpr std::chrono::milliseconds kRequestLimit{2000};

private:
    QCoro::Task<> askRunningCopy();
    void acceptRequests();

    QString lockFile_;
    QString socketName_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
    std::function<void()> raise_;
};

// Brings `window` forward: shown, not minimised, raised and activated (the
// window manager may only mark it as wanting attention).
void bringWindowForward(QWidget* window);

}  // namespace orvane::app
