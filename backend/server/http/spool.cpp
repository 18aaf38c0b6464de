#include "server/http/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace hubrin {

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
    std::string pattern = (fs::temp_directory_path() / "hubrin-uploads-XXXXXX").string();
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

std::shared_ptr<SpooledBody> SpoolFolder::new_body() {
    const std::uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed);
    return std::make_shared<SpooledBody>(path_ / ("body-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
}

}  // namespace hubrin
