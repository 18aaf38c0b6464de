#pragma once
// The web-server half of a backend process in server mode, the part that
// `basion` hands over to once the desktop-process watch is in place.
#include <string>
#include <vector>

namespace orvane::speech_server {

// Runs the speech server from the backend's command line, element 0 being the
// program (ignored): "hubrin:app --host H --port P --app-dir DIR". It builds
// the application (configuration from the environment), runs the start-up
// hooks, serves until SIGTERM or SIGINT, runs the shut-down hooks and returns
// the process's exit status: 0 after a clean stop, 1 when the address cannot
// be bound or the application cannot be built, 2 for a bad command line
// (with a usage text on standard error).
int run_server_command_line(const std::vector<std::string>& args);

}  // namespace orvane::speech_server
