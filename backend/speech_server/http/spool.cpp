#include "speech_server/http/spool.h"

#include "speech_server/logging.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane::speech_server {

SpooledBody::~SpooledBody() {
    std::error_code ec;
    fs::remove(path_, ec);
}

SpoolFolder::SpoolFolder(const fs::path& folder) {
    if (!folder.empty()) {
        fs::create_directories(folder);
        path_ = folder;
        return;
    }
    // The process id in the name tells a later start whose folder it is.
    std::string pattern =
        (fs::temp_directory_path() / (std::string(kSpoolFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "Cannot create the upload folder " + pattern);
    }
    path_ = pattern;
    owned_ = true;
}

SpoolFolder::~SpoolFolder() {
    if (!owned_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

bool process_alive(pid_t pid) { return pid > 0 && (pid == ::getpid() || ::kill(pid, 0) == 0); }

// "<digits>-..." → the digits.
std::optional<pid_t> leading_pid(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && n < 10 && text[n] >= '0' && text[n] <= '9') ++n;
    if (n == 0 || n >= text.size() || text[n] != '-') return std::nullopt;
    const long long v = std::stoll(std::string(text.substr(0, n)));
    if (v <= 0 || v > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(v);
}

// Whether some process that may own `folder` still runs: the one its name
// gives, or for a folder named without one, any that a body file in it names.
// Such a folder that holds nothing has no known owner and is kept.
bool owner_alive(const fs::path& folder, std::string_view suffix) {
    if (const auto pid = leading_pid(suffix)) return process_alive(*pid);
    bool any = false;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto pid = name.starts_with("body-") ? leading_pid(std::string_view(name).substr(5)) : std::nullopt;
        if (!pid || process_alive(*pid)) return true;
        any = true;
    }
    return !any || ec;
}

}  // namespace

std::size_t remove_stale_spool_folders(const fs::path& parent) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kSpoolFolderPrefix)) continue;
        struct stat st{};
        // This user's folders only, and never through a link.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (owner_alive(it->path(), std::string_view(name).substr(kSpoolFolderPrefix.size()))) continue;
        std::error_code remove_ec;
        fs::remove_all(it->path(), remove_ec);
        if (remove_ec) {
            logger()->warn("Cannot remove the upload folder {} left by an ended server: {}", it->path().string(),
                           remove_ec.message());
        } else {
            ++removed;
        }
    }
    if (removed > 0) logger()->info("Removed {} upload folder(s) left by ended servers", removed);
    return removed;
}

std::shared_ptr<SpooledBody> SpoolFolder::new_body() {
    const std::uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed);
    return std::make_shared<SpooledBody>(path_ / ("body-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
}

}  // namespace orvane::speech_server
