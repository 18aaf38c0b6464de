#pragma once
// Our client of the public model hub: whole-repository snapshots in the
// hub's own cache layout, so that a cache the user already has is found and
// the cache we fill is one the user's other tools understand:
//
//   <cache>/models--<owner>--<name>/blobs/<digest>      file contents
//   <cache>/models--<owner>--<name>/snapshots/<commit>/<path> -> ../../blobs/<digest>
//   <cache>/models--<owner>--<name>/refs/<revision>     text: the commit
//
// Every file is checked against the digest the hub lists for it (the LFS
// SHA-256 of large files, the git blob SHA-1 of small ones) before it gets
// its name, and a snapshot's links and its ref are written only once every
// file has arrived and matched.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace orvane::tts::frontend {

// The hub could not be asked, or answered with an error.
class HubError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// local_files_only, and the snapshot is not in the cache.
class LocalEntryNotFoundError : public HubError {
public:
    using HubError::HubError;
};
// The hub does not know the repository or the revision.
class RepositoryNotFoundError : public HubError {
public:
    using HubError::HubError;
};
// A repository id, revision or listed file name that we refuse to use.
class HubValidationError : public HubError {
public:
    using HubError::HubError;
};

struct HubSettings {
    // Base address of the hub (HF_ENDPOINT); no trailing slash.
    std::string endpoint = "https://huggingface.co";
    // The hub cache (HF_HUB_CACHE, else HF_HOME/hub, else
    // $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub).
    std::filesystem::path cache_dir;
    // Revision (branch, tag or commit) per repository id; a repository not
    // named here is fetched at the hub's default branch, "main".
    std::map<std::string, std::string> revisions;
    std::string user_agent = "Orvane-TTS/1.0";
    // Connecting and every pause in a transfer.
    std::chrono::milliseconds operation_timeout{std::chrono::seconds(120)};
    // The whole listing request.
    std::chrono::milliseconds listing_timeout{std::chrono::seconds(60)};
    // Set by the owner to end downloads early (they fail with HubError).
    const std::atomic<bool>* cancel = nullptr;

    // Endpoint and cache from the environment, as the hub's own tools read it.
    static HubSettings from_environment();
    std::string revision_for(const std::string& repo_id) const;
};

// Where snapshot_download_to keeps the digest of every file it placed.
inline constexpr const char* kLocalDirRecords = ".cache/huggingface/download";

class HubClient {
public:
    explicit HubClient(HubSettings settings);

    // The local snapshot folder of `repo_id` at its configured revision, as
    // text. With `local_files_only` nothing goes over the network and a
    // snapshot missing from the cache raises LocalEntryNotFoundError;
    // otherwise missing files are downloaded first (blocking until they are).
    // When the hub cannot be reached, a cached snapshot of the revision is
    // used. Throws HubError and its kinds, the downloads' errors (digest or
    // size mismatch), and file-system errors.
    std::string snapshot_download(const std::string& repo_id, bool local_files_only) const;

    // The snapshot of `repo_id` at its configured revision written as plain
    // files into `local_dir` (created when missing), which is returned as
    // text. Every file is checked like a cache download and reaches its name
    // only when complete; a record per file under kLocalDirRecords lets a
    // later call keep files that still match. Never reads the hub cache.
    // Throws like snapshot_download.
    std::string snapshot_download_to(const std::string& repo_id, const std::filesystem::path& local_dir) const;

    // <cache>/models--<owner>--<name>; the id is validated first.
    std::filesystem::path repo_folder(const std::string& repo_id) const;
    const HubSettings& settings() const { return settings_; }

private:
    HubSettings settings_;
};

}  // namespace orvane::tts::frontend
