#include "model_repos.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace fake_hub {
namespace {

constexpr std::uintmax_t kLfsThreshold = 10 * 1024 * 1024;

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto slash = path.find('/', at);
        const auto end = slash == std::string::npos ? path.size() : slash;
        parts.push_back(path.substr(at, end - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return parts;
}

std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool safe_component(const std::string& part) { return !part.empty() && part != "." && part != ".."; }

std::string hex(const unsigned char* d, unsigned int n) {
    static constexpr char k[] = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        s.push_back(k[d[i] >> 4]);
        s.push_back(k[d[i] & 0xf]);
    }
    return s;
}

std::string digest_of(const EVP_MD* md, const std::string& prefix, const fs::path& file) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size());
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    return hex(out, len);
}

// Weights go to LFS on the hub by their suffix, anything large by its size.
bool stored_in_lfs(const fs::path& file, std::uintmax_t size) {
    static const std::vector<std::string> kSuffixes = {".safetensors", ".bin", ".pt", ".pth", ".ckpt", ".onnx", ".gguf"};
    const std::string ext = file.extension().string();
    return size > kLfsThreshold || std::find(kSuffixes.begin(), kSuffixes.end(), ext) != kSuffixes.end();
}

struct FileDigests {
    std::uintmax_t size = 0;
    std::string blob_id;
    std::optional<std::string> lfs_sha256;
};

// Hashing a large model file takes seconds; it is done once per version of
// the file (its size and modification time), not on every listing and
// download. Small files are hashed every time: a test may rewrite one within
// the file system's timestamp granularity.
FileDigests digests(const fs::path& file) {
    struct Cached {
        std::uintmax_t size;
        fs::file_time_type modified;
        FileDigests digests;
    };
    static std::mutex mutex;
    static std::map<std::string, Cached> cache;
    const std::uintmax_t size = fs::file_size(file);
    const fs::file_time_type modified = fs::last_write_time(file);
    const bool keep = size > kLfsThreshold;
    std::lock_guard lock(mutex);
    if (const auto it = cache.find(file.string());
        it != cache.end() && it->second.size == size && it->second.modified == modified) {
        return it->second.digests;
    }
    FileDigests d;
    d.size = size;
    d.blob_id = digest_of(EVP_sha1(), "blob " + std::to_string(d.size) + std::string(1, '\0'), file);
    if (stored_in_lfs(file, d.size)) d.lfs_sha256 = digest_of(EVP_sha256(), "", file);
    if (keep) cache[file.string()] = {size, modified, d};
    return d;
}

fake_http::Reply json_reply(int status, const Json& body) {
    fake_http::Reply r;
    r.status = status;
    r.content_type = "application/json";
    r.body = body.dump();
    return r;
}

// The commit of `revision` in the repository folder, or nullopt.
std::optional<std::string> commit_of(const fs::path& repo, const std::string& revision) {
    for (const auto& part : split(revision)) {
        if (!safe_component(part)) return std::nullopt;
    }
    if (fs::is_directory(repo / "commits" / revision)) return revision;
    const fs::path ref = repo / "refs" / revision;
    if (!fs::is_regular_file(ref)) return std::nullopt;
    std::string commit = fake_http::read_file(ref);
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == ' ')) commit.pop_back();
    if (!fs::is_directory(repo / "commits" / commit)) return std::nullopt;
    return commit;
}

fake_http::Reply listing(const fs::path& repo, const std::string& repo_id, const std::string& commit) {
    const fs::path tree = repo / "commits" / commit;
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), tree).generic_string());
    }
    std::sort(names.begin(), names.end());
    Json siblings = Json::array();
    for (const auto& name : names) {
        const FileDigests d = digests(tree / name);
        Json entry = {{"rfilename", name}, {"size", d.size}, {"blobId", d.blob_id}};
        if (d.lfs_sha256) entry["lfs"] = {{"sha256", *d.lfs_sha256}, {"size", d.size}, {"pointerSize", 134}};
        siblings.push_back(entry);
    }
    return json_reply(200, {{"id", repo_id}, {"modelId", repo_id}, {"sha", commit}, {"private", false}, {"siblings", siblings}});
}

}  // namespace

std::optional<fake_http::Reply> model_repo_reply(const fake_http::Request& request, const fs::path& root) {
    if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
    std::vector<std::string> parts = split(request.path);
    if (parts.empty() || !parts.front().empty()) return std::nullopt;
    parts.erase(parts.begin());
    for (auto& p : parts) p = percent_decode(p);

    // /api/models/<owner>/<name>/revision/<revision...>
    if (parts.size() >= 6 && parts[0] == "api" && parts[1] == "models" && parts[4] == "revision") {
        if (!safe_component(parts[2]) || !safe_component(parts[3])) return json_reply(400, {{"error", "Invalid repo id"}});
        const std::string repo_id = parts[2] + "/" + parts[3];
        const fs::path repo = root / "models" / parts[2] / parts[3];
        if (!fs::is_directory(repo)) return json_reply(401, {{"error", "Repository Not Found"}});
        std::string revision = parts[5];
        for (std::size_t i = 6; i < parts.size(); ++i) revision += "/" + parts[i];
        const auto commit = commit_of(repo, revision);
        if (!commit) return json_reply(404, {{"error", "Invalid rev id: " + revision}});
        return listing(repo, repo_id, *commit);
    }
    // /<owner>/<name>/resolve/<revision>/<path...>
    if (parts.size() >= 5 && parts[2] == "resolve") {
        if (!safe_component(parts[0]) || !safe_component(parts[1])) return std::nullopt;
        const fs::path repo = root / "models" / parts[0] / parts[1];
        // Not a repository of ours: a plain file under the root may serve it.
        if (!fs::is_directory(repo)) return std::nullopt;
        const auto commit = commit_of(repo, parts[3]);
        if (!commit) return json_reply(404, {{"error", "Invalid rev id: " + parts[3]}});
        fs::path file = repo / "commits" / *commit;
        for (std::size_t i = 4; i < parts.size(); ++i) {
            if (!safe_component(parts[i])) return json_reply(400, {{"error", "Invalid path"}});
            file /= parts[i];
        }
        if (!fs::is_regular_file(file)) return json_reply(404, {{"error", "Entry not found"}});
        const FileDigests d = digests(file);
        fake_http::Reply r;
        r.content_type = "application/octet-stream";
        r.file = file;
        r.headers.emplace_back("ETag", "\"" + d.lfs_sha256.value_or(d.blob_id) + "\"");
        r.headers.emplace_back("X-Repo-Commit", *commit);
        return r;
    }
    return std::nullopt;
}

}  // namespace fake_hub
