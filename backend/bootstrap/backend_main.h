#pragma once
// What a backend process becomes is decided by its argument vector alone:
// `--whisper-child` as element 1 makes it the whisper child supervisor,
// `--update-app` the app updater (app_update.h); every
// other vector is server mode, which first ties the process to the desktop app
// (KESTO_DESKTOP_PROCESS_ID) and then hands the whole vector to the server.
#include <functional>
#include <string>
#include <vector>

namespace orvane::bootstrap {

inline constexpr const char* kDesktopPidVariable = "KESTO_DESKTOP_PROCESS_ID";

// The server's command-line entry: gets the whole argument vector (element 0
// is the program and is not read) and returns the exit status.
using ServerEntry = std::function<int(const std::vector<std::string>&)>;

// Runs one backend process and returns its exit status. Every error that
// reaches this function is reported on standard error (error_report) and
// gives status 1.
int backend_main(const std::vector<std::string>& args, const ServerEntry& serve);

}  // namespace orvane::bootstrap
