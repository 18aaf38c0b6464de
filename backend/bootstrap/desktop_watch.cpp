#include "desktop_watch.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "errors.h"

namespace orvane::bootstrap {

void watch_desktop_process(std::int64_t parent_pid) {
    if (parent_pid <= 0 || parent_pid == ::getpid()) throw ValueError("Invalid desktop process ID");
    // Only a direct parent can be watched: once the app has ended the backend
    // is re-parented, and a wrapper in between would hide the app's end.
    if (::getppid() != parent_pid) throw std::runtime_error("The desktop process has already exited");
    if (::setsid() < 0) throw_os_error("setsid");

    const pid_t parent = static_cast<pid_t>(parent_pid);
    std::thread([parent] {
        try {
            while (::getppid() == parent) std::this_thread::sleep_for(kDesktopPollInterval);
            // The whole group at once, the backend included: no orderly
            // shut-down, so nothing can hang on the way out.
            ::killpg(::getpgrp(), SIGKILL);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "desktop-process watch failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "desktop-process watch failed\n");
        }
    }).detach();
}

}  // namespace orvane::bootstrap
