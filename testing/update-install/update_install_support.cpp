/*
 * Gives update tests a live process to act on, a polling wait with a time limit, and a minimal
 * installed copy on disk.
 */
#include "update_install_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "orvane/testing/files.h"

namespace orvane::testing {

RunningApp::RunningApp() {
    pid = ::fork();
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
}

void RunningApp::end() {
    // After a failed fork pid is -1, and kill(-1) would signal every process it may reach.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check, so a condition met during the final sleep still counts.
    return done();
}

void write_installed_copy(const std::filesystem::path& installed, const std::string& starter) {
    write_whole_file(installed / "bin" / "orvane", starter);
    std::filesystem::permissions(installed / "bin" / "orvane", std::filesystem::perms(0755));
    write_whole_file(installed / "bin" / "VERSION", "1.16.0\n");
}

}  // namespace orvane::testing
