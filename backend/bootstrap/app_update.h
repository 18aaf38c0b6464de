#pragma once
// The app updater: `basion --update-app --work W --hash H --pid P
// --executable E --version V`. The desktop app starts it detached and talks
// to it only through marker files in the work folder W:
//   update.zip  the verified archive (written by the app)
//   ready       written here once the new release is extracted and checked
//   error.txt   written here on failure: the German text the app shows
//   cancel      written by the app: give up and change nothing
// Once P has ended, the installed copy (a symbolic link to the current
// release folder) is switched to the new release in one rename, and the new
// app is started detached.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::bootstrap {

struct AppUpdateRequest {
    std::filesystem::path work;
    std::string sha256;  // as the manifest gave it; compared without regard to case
    pid_t pid = 0;       // the app that must end before the swap
    std::filesystem::path executable;
    std::string version;
};

struct AppUpdateOptions {
    // The installed copy: a link to the current release (a plain folder before
    // the first update); new release folders are made beside it.
    std::filesystem::path installed;
    // How often the updater looks at the app's process and at "cancel".
    std::chrono::milliseconds poll{100};
};

// Reads the arguments after "--update-app". Throws ValueError on anything
// missing, repeated, unknown or malformed.
AppUpdateRequest parse_app_update_arguments(const std::vector<std::string>& args);

// ~/.local/opt/Orvane for the user in HOME.
std::filesystem::path default_installed_copy();

// Runs the update; returns the process's exit status (0 also when the app
// cancelled). Every failure is written to error.txt and leaves the installed
// copy as it was.
int run_app_update(const AppUpdateRequest& request, const AppUpdateOptions& options);

// The whole mode for backend_main: parses, runs, reports.
int app_update_main(const std::vector<std::string>& args);

// Extracts the zip archive into `destination` (an existing empty folder).
// Only folders and regular files are accepted; an absolute name, a ".."
// component, a link or a special file ends the extraction with an error.
void extract_release_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Points `installed` at `release` (a folder beside it) in one rename: a new
// link replaces the old one, and a plain folder is exchanged with the link
// (renameat2 RENAME_EXCHANGE), so that `installed`/bin/orvane never goes
// missing. Returns what `installed` held before (a release folder or the old
// plain folder, now under a name of its own), or an empty path.
std::filesystem::path switch_installed_copy(const std::filesystem::path& installed,
                                            const std::filesystem::path& release);

}  // namespace orvane::bootstrap
