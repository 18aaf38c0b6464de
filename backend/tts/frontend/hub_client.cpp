#include "tts/frontend/hub_client.h"

#include "net/http_download.h"
#include "orvane/common/atomic_file.h"
#include "orvane/common/json_limits.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace orvane::tts::frontend {
namespace {

// Digests of empty content: SHA-256 of nothing, git blob SHA-1 of "blob 0\0".
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kEmptyBlobSha1 = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

fs::path home_folder() {
    if (auto h = env("HOME")) return *h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

fs::path expand_home(const std::string& text) {
    if (text == "~") return home_folder();
    if (text.starts_with("~/")) return home_folder() / text.substr(2);
    return text;
}

bool is_hex(const std::string& s, std::size_t length) {
    if (s.size() != length) return false;
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}
bool word_char(char c) { return name_char(c) && c != '-' && c != '.'; }

// The hub's own rule for repository ids: "name" or "owner/name" of letters,
// digits, "_", "-" and ".", each part starting and ending with a letter,
// digit or "_", no "--" or "..", at most 96 characters. The id names a folder
// of the cache and a path of the hub, so nothing else may pass.
void validate_repo_id(const std::string& id) {
    bool ok = !id.empty() && id.size() <= 96 && id.find("--") == std::string::npos &&
              id.find("..") == std::string::npos && !id.ends_with(".git");
    const auto slash = id.find('/');
    if (ok && slash != std::string::npos && id.find('/', slash + 1) != std::string::npos) ok = false;
    if (ok) {
        for (const std::string& part : {id.substr(0, slash), slash == std::string::npos ? std::string("x") : id.substr(slash + 1)}) {
            if (part.empty() || !word_char(part.front()) || !word_char(part.back())) ok = false;
            for (const char c : part) {
                if (!name_char(c)) ok = false;
            }
        }
    }
    if (!ok) throw HubValidationError("Ungültige Repository-ID für den Modell-Hub: " + id);
}

// A relative path without empty, "." or ".." parts, so that it stays inside
// the folder it is joined to.
bool safe_relative_path(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return true;
}

void validate_revision(const std::string& revision) {
    if (!safe_relative_path(revision)) throw HubValidationError("Ungültige Revision für den Modell-Hub: " + revision);
    for (const char c : revision) {
        if (static_cast<unsigned char>(c) < 0x20) throw HubValidationError("Ungültige Revision für den Modell-Hub: " + revision);
    }
}

std::optional<std::string> read_ref(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The cached snapshot of `revision`, when the cache has one.
std::optional<fs::path> cached_snapshot(const fs::path& repo, const std::string& revision) {
    std::optional<std::string> commit = is_hex(revision, 40) ? std::optional(revision) : read_ref(repo / "refs" / revision);
    if (!commit || !is_hex(*commit, 40)) return std::nullopt;
    const fs::path folder = repo / "snapshots" / *commit;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

struct ListedFile {
    std::string path;
    std::uint64_t size = 0;
    std::optional<std::string> lfs_sha256;
    std::optional<std::string> blob_sha1;
    const std::string& digest() const { return lfs_sha256 ? *lfs_sha256 : *blob_sha1; }
};

struct Listing {
    std::string commit;
    std::vector<ListedFile> files;
};

Listing parse_listing(const std::string& body, const std::string& repo_id) {
    const Json j = orvane::common::parse_json_or_discarded<Json>(body);
    const auto bad = [&](const std::string& why) {
        return HubError("Unerwartete Antwort des Modell-Hubs für " + repo_id + ": " + why);
    };
    if (!j.is_object() || !j.contains("sha") || !j["sha"].is_string()) throw bad("keine Commit-ID");
    Listing listing;
    listing.commit = j["sha"].get<std::string>();
    if (!is_hex(listing.commit, 40)) throw bad("ungueltige Commit-ID");
    if (!j.contains("siblings") || !j["siblings"].is_array()) throw bad("keine Dateiliste");
    for (const Json& s : j["siblings"]) {
        if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string()) throw bad("Datei ohne Namen");
        ListedFile f;
        f.path = s["rfilename"].get<std::string>();
        if (!safe_relative_path(f.path)) {
            throw HubValidationError("Modell-Hub nennt einen unzulaessigen Dateinamen: " + f.path);
        }
        if (s.contains("lfs") && s["lfs"].is_object()) {
            const Json& lfs = s["lfs"];
            if (lfs.contains("sha256") && lfs["sha256"].is_string() && is_hex(lfs["sha256"].get<std::string>(), 64) &&
                lfs.contains("size") && lfs["size"].is_number_unsigned()) {
                f.lfs_sha256 = lfs["sha256"].get<std::string>();
                f.size = lfs["size"].get<std::uint64_t>();
            }
        } else if (s.contains("blobId") && s["blobId"].is_string() && is_hex(s["blobId"].get<std::string>(), 40) &&
                   s.contains("size") && s["size"].is_number_unsigned()) {
            f.blob_sha1 = s["blobId"].get<std::string>();
            f.size = s["size"].get<std::uint64_t>();
        }
        if (!f.lfs_sha256 && !f.blob_sha1) throw bad("keine Prüfsumme für " + f.path);
        listing.files.push_back(std::move(f));
    }
    return listing;
}

// Holds an exclusive lock on one repository of the cache, between threads
// and processes alike (flock locks belong to the open file).
class RepoLock {
public:
    explicit RepoLock(const fs::path& file) {
        fs::create_directories(file.parent_path());
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int e = errno;
                ::close(fd_);
                throw std::system_error(e, std::generic_category(), "cannot lock " + file.string());
            }
        }
    }
    ~RepoLock() { ::close(fd_); }
    RepoLock(const RepoLock&) = delete;
    RepoLock& operator=(const RepoLock&) = delete;

private:
    int fd_ = -1;
};

// Points `link` at `target`, replacing whatever link or file was there in one
// rename, so a reader never finds the name missing.
void place_link(const fs::path& link, const fs::path& target) {
    std::error_code ec;
    if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec) == target) return;
    fs::create_directories(link.parent_path());
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const fs::path temp = link.parent_path() / ("." + link.filename().string() + "." + std::to_string(rng()) + ".link");
    fs::create_symlink(target, temp);
    try {
        fs::rename(temp, link);
    } catch (...) {
        fs::remove(temp, ec);
        throw;
    }
}

bool blob_present(const fs::path& blob, std::uint64_t size) {
    std::error_code ec;
    return fs::is_regular_file(blob, ec) && fs::file_size(blob, ec) == size && !ec;
}

}  // namespace

HubSettings HubSettings::from_environment() {
    HubSettings s;
    if (auto e = env("HF_ENDPOINT")) s.endpoint = *e;
    while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
    if (auto c = env("HF_HUB_CACHE")) {
        s.cache_dir = expand_home(*c);
    } else if (auto h = env("HF_HOME")) {
        s.cache_dir = expand_home(*h) / "hub";
    } else if (auto x = env("XDG_CACHE_HOME")) {
        s.cache_dir = expand_home(*x) / "huggingface" / "hub";
    } else {
        s.cache_dir = home_folder() / ".cache" / "huggingface" / "hub";
    }
    return s;
}

std::string HubSettings::revision_for(const std::string& repo_id) const {
    const auto it = revisions.find(repo_id);
    return it == revisions.end() || it->second.empty() ? "main" : it->second;
}

HubClient::HubClient(HubSettings settings) : settings_(std::move(settings)) {
    while (!settings_.endpoint.empty() && settings_.endpoint.back() == '/') settings_.endpoint.pop_back();
}

fs::path HubClient::repo_folder(const std::string& repo_id) const {
    validate_repo_id(repo_id);
    std::string name = "models--" + repo_id;
    if (const auto slash = name.find('/'); slash != std::string::npos) name.replace(slash, 1, "--");
    return settings_.cache_dir / name;
}

namespace {

// A hub that could not be asked at all (no reply, or a server error), as
// opposed to one that answered that the repository does not exist.
class HubUnreachable : public HubError {
public:
    using HubError::HubError;
};

Listing fetch_listing(const HubSettings& settings, const std::string& repo_id, const std::string& revision) {
    std::string body;
    const std::string listing_url = settings.endpoint + "/api/models/" + orvane::net::url_path_escape(repo_id, true) +
                                    "/revision/" + orvane::net::url_path_escape(revision, false) + "?blobs=true";
    try {
        body = orvane::net::fetch_text(listing_url, {"Accept: application/json"}, settings.user_agent,
                                       settings.listing_timeout, settings.cancel);
    } catch (const orvane::net::DownloadError& e) {
        const long status = e.status();
        if (status == 401 || status == 403 || status == 404) {
            throw RepositoryNotFoundError("Modell-Repository oder Revision nicht gefunden: " + repo_id + " (Revision " +
                                          revision + "): " + e.what());
        }
        const std::string text = "Modell-Hub nicht erreichbar für " + repo_id + ": " + e.what();
        if (status == 0 || status >= 500) throw HubUnreachable(text);
        throw HubError(text);
    }
    return parse_listing(body, repo_id);
}

// Fetches one listed file to `destination` (through a hidden part file,
// checked against the listed size and digest). An empty file is written
// without a transfer once its listed digest is that of empty content.
void fetch_listed_file(const HubSettings& settings, const std::string& repo_id, const Listing& listing,
                       const ListedFile& f, const fs::path& destination) {
    if (f.size == 0) {
        // Nothing to transfer (the download refuses empty bodies), but the
        // listed digest must still be the one of empty content.
        if (f.digest() != (f.lfs_sha256 ? kEmptySha256 : kEmptyBlobSha1)) {
            throw HubError("Download von " + repo_id + "/" + f.path + " fehlgeschlagen: Prüfsumme einer leeren Datei stimmt nicht");
        }
        fs::create_directories(destination.parent_path());
        orvane::common::write_file_atomic(destination, "");
        return;
    }
    orvane::net::DownloadOptions options;
    options.user_agent = settings.user_agent;
    options.operation_timeout = settings.operation_timeout;
    options.cancel = settings.cancel;
    options.expected_size = f.size;
    if (f.lfs_sha256) {
        options.expected_sha256 = f.lfs_sha256;
    } else {
        options.expected_git_blob_sha1 = f.blob_sha1;
    }
    const std::string url = settings.endpoint + "/" + orvane::net::url_path_escape(repo_id, true) + "/resolve/" +
                            listing.commit + "/" + orvane::net::url_path_escape(f.path, true);
    try {
        orvane::net::download_file(url, destination, options);
    } catch (const std::system_error&) {
        throw;  // the local folder, not the hub
    } catch (const std::runtime_error& e) {
        // A failed transfer, or a file that is short or does not match
        // its digest: named by its path, not by where it is stored.
        throw HubError("Download von " + repo_id + "/" + f.path + " fehlgeschlagen: " + e.what());
    }
}

}  // namespace

std::string HubClient::snapshot_download(const std::string& repo_id, bool local_files_only) const {
    const fs::path repo = repo_folder(repo_id);
    const std::string revision = settings_.revision_for(repo_id);
    validate_revision(revision);
    const auto not_cached = [&] {
        return LocalEntryNotFoundError(
            "Kein lokaler Snapshot von " + repo_id + " (Revision " + revision +
            ") im Hub-Cache, und Downloads sind abgeschaltet (local_files_only).");
    };
    if (local_files_only) {
        if (auto folder = cached_snapshot(repo, revision)) return folder->string();
        throw not_cached();
    }

    Listing listing;
    try {
        listing = fetch_listing(settings_, repo_id, revision);
    } catch (const HubUnreachable&) {
        // Offline or a failing hub: a snapshot already in the cache serves.
        if (auto folder = cached_snapshot(repo, revision)) return folder->string();
        throw;
    }

    const RepoLock lock(settings_.cache_dir / ".locks" / repo.filename() / "snapshot.lock");
    const fs::path blobs = repo / "blobs";
    for (const ListedFile& f : listing.files) {
        const fs::path blob = blobs / f.digest();
        if (blob_present(blob, f.size)) continue;
        fetch_listed_file(settings_, repo_id, listing, f, blob);
    }
    // Only now, with every file present and checked, does the snapshot get
    // its links and the revision its commit.
    const fs::path snapshot = repo / "snapshots" / listing.commit;
    fs::create_directories(snapshot);
    for (const ListedFile& f : listing.files) {
        fs::path target = "..";
        for (auto depth = std::count(f.path.begin(), f.path.end(), '/'); depth > 0; --depth) target /= "..";
        target = target / ".." / "blobs" / f.digest();
        place_link(snapshot / f.path, target);
    }
    if (revision != listing.commit) {
        fs::create_directories((repo / "refs" / revision).parent_path());
        orvane::common::write_file_atomic(repo / "refs" / revision, listing.commit);
    }
    return snapshot.string();
}

std::string HubClient::snapshot_download_to(const std::string& repo_id, const fs::path& local_dir) const {
    validate_repo_id(repo_id);
    const std::string revision = settings_.revision_for(repo_id);
    validate_revision(revision);
    const Listing listing = fetch_listing(settings_, repo_id, revision);
    const fs::path records = local_dir / kLocalDirRecords;
    fs::create_directories(local_dir);
    for (const ListedFile& f : listing.files) {
        const fs::path destination = local_dir / f.path;
        const fs::path record = records / (f.path + ".metadata");
        // A file placed by an earlier download keeps its place when its
        // record names the digest the hub lists now and its size still fits.
        std::error_code ec;
        if (read_ref(record) == f.digest() && fs::is_regular_file(destination, ec) &&
            fs::file_size(destination, ec) == f.size && !ec) {
            continue;
        }
        fetch_listed_file(settings_, repo_id, listing, f, destination);
        fs::create_directories(record.parent_path());
        orvane::common::write_file_atomic(record, f.digest());
    }
    return local_dir.string();
}

}  // namespace orvane::tts::frontend
