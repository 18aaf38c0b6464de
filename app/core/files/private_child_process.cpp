#include "core/files/private_child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>

#include "core/files/temporary_copies.h"

namespace orvane::app {
namespace {

struct Running {
    std::mutex mutex;
    std::set<qint64> groups;
};

Running& running() {
    static Running* r = new Running();  // lives as long as the process
    return *r;
}

}  // namespace

void makePrivateChild(QProcess& process, QProcessEnvironment environment) {
    environment.insert(QStringLiteral("TMPDIR"), temporaryCopiesFolder());
    process.setProcessEnvironment(environment);
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec: async-signal-safe calls only.
    process.setChildProcessModifier([parent] {
        ::umask(077);
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The app may have died before the request above took effect.
        if (::getppid() != parent) ::_exit(127);
    });
    auto group = std::make_shared<qint64>(0);
    const auto forget = [group] {
        if (*group <= 0) return;
        const std::lock_guard lock(running().mutex);
        running().groups.erase(*group);
        *group = 0;
    };
    QObject::connect(&process, &QProcess::started, &process, [&process, group] {
        *group = process.processId();
        const std::lock_guard lock(running().mutex);
        running().groups.insert(*group);
    });
    QObject::connect(&process, &QProcess::finished, &process, forget);
    QObject::connect(&process, &QProcess::errorOccurred, &process, [&process, forget](QProcess::ProcessError) {
        if (process.state() == QProcess::NotRunning) forget();
    });
    QObject::connect(&process, &QObject::destroyed, forget);
}

void endPrivateChildren() {
    const std::lock_guard lock(running().mutex);
    for (const qint64 group : running().groups) ::kill(static_cast<pid_t>(-group), SIGKILL);
    running().groups.clear();
}

int runningPrivateChildren() {
    const std::lock_guard lock(running().mutex);
    return static_cast<int>(running().groups.size());
}

}  // namespace orvane::app
