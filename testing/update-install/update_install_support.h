#pragma once
// Shared by the tests of an app update end to end and of the updater alone.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace orvane::testing {

// A stand-in for the running app: a forked process that lives until it is
// ended, so that the updater has an app to wait for.
struct RunningApp {
    pid_t pid = -1;
    RunningApp();
    ~RunningApp() { end(); }
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;
    // SIGKILL and the reap; nothing once ended.
    void end();
};

// Polls `done` until it holds or `limit` has passed; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

// The installed copy an update replaces: version 1.16.0 with `starter` as
// its executable bin/orvane.
void write_installed_copy(const std::filesystem::path& installed, const std::string& starter);

}  // namespace orvane::testing
