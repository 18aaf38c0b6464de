#include "backend_main.h"

#include <cstdio>
#include <cstdlib>

#include "app_update.h"
#include "decimal.h"
#include "desktop_watch.h"
#include "errors.h"
#include "whisper_supervisor.h"

namespace orvane::bootstrap {
namespace {

int run(const std::vector<std::string>& args, const ServerEntry& serve) {
    if (args.size() >= 2 && args[1] == "--whisper-child") {
        if (args.size() < 5) throw ValueError("Missing Whisper supervisor arguments");
        const auto parent_pid = parse_decimal(args[2]);
        const auto lease_fd = parse_decimal(args[3]);
        return run_whisper_child(parent_pid, lease_fd, std::vector<std::string>(args.begin() + 4, args.end()));
    }
    // The app updater is started by the desktop app that it replaces; it is
    // not tied to that app's life.
    if (args.size() >= 2 && args[1] == "--update-app") return app_update_main(args);
    const char* desktop = std::getenv(kDesktopPidVariable);
    if (!desktop) throw KeyError(kDesktopPidVariable);
    // The watch is in place before any server code runs, so every process the
    // server starts belongs to the backend's group.
    watch_desktop_process(parse_decimal(desktop));
    return serve(args);
}

}  // namespace

int backend_main(const std::vector<std::string>& args, const ServerEntry& serve) {
    try {
        return run(args, serve);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", error_report(e).c_str());
    } catch (...) {
        std::fprintf(stderr, "RuntimeError: unknown error\n");
    }
    std::fflush(stderr);
    return 1;
}

}  // namespace orvane::bootstrap
