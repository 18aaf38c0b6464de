#include "tts/frontend/model_paths.h"

#include "orvane/common/unicode_text.h"
#include "tts/neural/model_json.h"
#include "tts/orpheus/snac_decoder.h"

#include <nlohmann/json.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace orvane::tts::frontend {
namespace {

constexpr const char* kIndexSuffix = ".safetensors.index.json";
constexpr const char* kWeightsSuffix = ".safetensors";

std::optional<std::string> home_of(const std::string& user) {
    if (user.empty()) {
        if (const char* h = std::getenv("HOME")) return std::string(h);
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
        return std::nullopt;
    }
    if (const passwd* pw = ::getpwnam(user.c_str()); pw && pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
}

// "~" and "~user" at the start become that home folder; anything else, or
// an unknown user, stays as written.
std::string expand_user(const std::string& path) {
    if (!path.starts_with("~")) return path;
    const auto slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const auto home = home_of(user);
    if (!home) return path;
    std::string h = *home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return slash == std::string::npos ? h : h + path.substr(slash);
}

// The written form of a path: repeated separators and "." parts removed, no
// trailing separator, ".." kept; exactly two leading separators stay two.
std::string normal_form(const std::string& path) {
    std::string prefix;
    if (path.starts_with("//") && !path.starts_with("///")) {
        prefix = "//";
    } else if (path.starts_with("/")) {
        prefix = "/";
    }
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    std::string out = prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out.empty() ? "." : out;
}

bool is_nonempty_file(const fs::path& p) {
    const fs::file_status st = fs::status(p);  // follows links; missing is not an error
    return fs::is_regular_file(st) && fs::file_size(p) > 0;
}

// The index through the reader of every model JSON file (its size and
// nesting bounded); its failures as the inventory reports them: a file that
// cannot be read is a system error, one that is no JSON a value error.
nlohmann::json read_index(const fs::path& index) {
    try {
        return tts::neural::read_model_json(index);
    } catch (const tts::neural::ModelJsonError& e) {
        if (e.kind() == tts::neural::ModelJsonError::Kind::unreadable) {
            const std::error_code code = e.code() ? e.code() : std::make_error_code(std::errc::io_error);
            throw std::system_error(code, "cannot read " + index.string());
        }
        throw std::invalid_argument(e.what());
    }
}

// A name from an index may only reach into its own folder: a model that
// could name any file would have us trust and load what lies outside it.
void check_inside(const std::string& name) {
    const fs::path p(name);
    bool outside = p.is_absolute();
    for (const auto& part : p) {
        if (part == "..") outside = true;
    }
    if (outside) throw std::invalid_argument("TTS-Modell verweist auf eine Datei ausserhalb des Modellordners: " + name);
}

bool index_complete(const fs::path& index) {
    const nlohmann::json j = read_index(index);
    if (!j.is_object() || !j.contains("weight_map")) {
        throw std::invalid_argument("Shard-Index ohne weight_map: " + index.string());
    }
    const nlohmann::json& map = j["weight_map"];
    if (!map.is_object()) throw std::invalid_argument("weight_map ist kein Objekt: " + index.string());
    for (const auto& [tensor, file] : map.items()) {
        if (!file.is_string()) throw std::invalid_argument("weight_map nennt keinen Dateinamen: " + index.string());
        const std::string name = file.get<std::string>();
        check_inside(name);
        if (!is_nonempty_file(index.parent_path() / name)) return false;
    }
    return true;
}

}  // namespace

std::string model_source(const TtsSettings& config) {
    const auto it = config.ttsModelPaths.find(config.ttsModel);
    const std::string configured = orvane::common::py_strip(it == config.ttsModelPaths.end() ? "" : it->second);
    if (configured.empty()) return config.ttsModel;
    const std::string expanded = expand_user(configured);
    if (!expanded.starts_with("/")) throw std::invalid_argument("TTS-Modellpfad muss absolut sein: " + configured);
    return normal_form(expanded);
}

std::string resolve_model_path(const TtsSettings& config, const ResolveOptions& options) {
    const std::string source = model_source(config);
    std::error_code ec;
    if (source != config.ttsModel || (!source.empty() && fs::is_directory(source, ec))) {
        if (snapshot_complete(source)) return source;
        throw std::invalid_argument("TTS-Modellordner fehlt oder ist unvollstaendig: " + source);
    }
    const HubClient hub = options.hub ? *options.hub : HubClient(HubSettings::from_environment());
    const std::string folder = hub.snapshot_download(source, options.local_files_only);
    if (snapshot_complete(folder)) return folder;
    throw std::invalid_argument("TTS-Modell ist unvollstaendig: " + folder);
}

bool snapshot_complete(const fs::path& path) {
    if (!fs::is_regular_file(fs::status(path / "config.json"))) return false;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
    bool any_weights = false;
    for (const auto& entry : fs::directory_iterator(path)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(kWeightsSuffix)) continue;
        const fs::file_status st = fs::status(entry.path());
        if (!fs::is_regular_file(st)) continue;  // a dangling link or a folder is no weight file
        if (fs::file_size(entry.path()) == 0) return false;
        any_weights = true;
    }
    if (!any_weights) return false;
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        if (!it->path().filename().string().ends_with(kIndexSuffix)) continue;
        if (fs::is_directory(fs::status(it->path()))) continue;
        if (!index_complete(it->path())) return false;
    }
    return true;
}

std::string resolve_snac_path(const ResolveOptions& options) {
    const HubClient hub = options.hub ? *options.hub : HubClient(HubSettings::from_environment());
    const std::string folder = hub.snapshot_download(tts::orpheus::SNAC_MODEL, options.local_files_only);
    if (tts::orpheus::snac_complete(folder)) return folder;
    throw std::invalid_argument("SNAC-Audiodecoder ist unvollstaendig: " + folder);
}

}  // namespace orvane::tts::frontend
