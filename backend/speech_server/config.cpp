/*
 * Turns environment variables into one ServerConfig and creates the folders it names.
 * load_server_config reads through a Reader, which looks a variable up in the given EnvLookup,
 * falls back to a default, parses the text and throws ConfigError when it cannot be used, so the
 * first bad setting in reading order is the one reported. Later settings build on earlier ones:
 * the hub address goes into the model and VAD addresses, the catalogue decides the model, and the
 * engine's VAD values are copied into the realtime defaults. create_server_folders is a separate
 * step that needs the finished configuration.
 */
#include "speech_server/config.h"

#include "speech_server/clamp.h"
#include "speech_server/download.h"
#include "orvane/common/unicode_text.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane::speech_server {
namespace {

constexpr const char* kModelRepository = "ggerganov/whisper.cpp";

// The hub address must come without a trailing "/", as service_url leaves it, or the result would
// hold a double one.
std::string model_url(const std::string& hub, const std::string& file_name) {
    return hub + "/" + kModelRepository + "/resolve/main/" + file_name;
}

// Changes the letters a to z whatever the locale; bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_upper(std::string s) {
    for (char& c : s) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string ascii_lower(std::string s) {
    for (char& c : s) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Holds a reference, so the EnvLookup must outlive the Reader. Variables are looked up again on
// each call; nothing is cached here.
struct Reader {
    const EnvLookup& env;

    // Set and not empty, else the default; then stripped.
    std::string trimmed(const std::string& name, const std::string& fallback) const {
        // The test for emptiness comes before the stripping: a value of blanks alone counts as set
        // and yields an empty string, not the fallback.
        auto v = env(name);
        return orvane::common::py_strip(v && !v->empty() ? *v : fallback);
    }
    // Unset, empty and blank values all come back as nullopt, so callers need no second test for
    // an empty text.
    std::optional<std::string> trimmed_or_none(const std::string& name) const {
        std::string s = orvane::common::py_strip(env(name).value_or(""));
        if (s.empty()) return std::nullopt;
        return s;
    }
    // The value when set (an empty one too), else the default text; strict.
    std::int64_t integer(const std::string& name, const std::string& fallback) const {
        // The fallback is text and takes the same path through parse_int_text as a user's value.
        // An empty variable is not replaced by it and is refused as invalid.
        const std::string text = env(name).value_or(fallback);
        const ParsedInt p = parse_int_text(text);
        if (p.status == IntParse::invalid) {
            throw ConfigError(name + " must be a whole decimal number, got '" + text + "'");
        }
        // Kept apart from the invalid case so that a well-formed number too large for 64 bits gets
        // a message of its own.
        if (p.status == IntParse::out_of_range) {
            throw ConfigError(name + " is out of range: '" + text + "'");
        }
        return p.value;
    }
    // As integer(), and refused outside [min, max].
    std::int64_t integer_in(const std::string& name, std::int64_t fallback, std::int64_t min, std::int64_t max) const {
        // The range applies to the fallback too: a default outside [min, max] stops start-up even
        // when the variable is not set, and the message then shows an empty value.
        const std::int64_t v = integer(name, std::to_string(fallback));
        if (v < min || v > max) {
            throw ConfigError(name + " must lie between " + std::to_string(min) + " and " + std::to_string(max) +
                              ", got '" + env(name).value_or("") + "'");
        }
        return v;
    }
    unsigned count(const std::string& name, unsigned fallback, unsigned max) const {
        // The lower bound of 1 rules out zero and negative numbers, and max is itself an unsigned,
        // so the cast cannot change the value.
        return static_cast<unsigned>(integer_in(name, fallback, 1, max));
    }
    std::chrono::milliseconds seconds(const std::string& name, std::chrono::milliseconds fallback) const {
        // The variable is in whole seconds while the default is in milliseconds: 30000 becomes the
        // fallback "30" and returns as 30 s. Integer division drops a fraction, so a default of
        // 1500 ms would turn into 1 s, and one below 1000 ms would become 0 and be refused.
        return std::chrono::seconds(integer_in(name, fallback.count() / 1000, 1, 86400));
    }
    double number(const std::string& name, const std::string& fallback) const {
        const std::string text = env(name).value_or(fallback);
        // No range is applied here; whatever parse_float_text accepts is passed on as read.
        auto d = parse_float_text(text);
        if (!d) throw ConfigError(name + " must be a decimal number, got '" + text + "'");
        return *d;
    }
    fs::path path(const std::string& name, const std::string& fallback) const {
        const std::string s = trimmed(name, fallback);
        // An empty path names the working folder.
        return fs::path(s.empty() ? "." : s);
    }
};

// HOME wins when it is not empty; otherwise the account entry of the real user id is asked. The
// entry lies in storage that getpwuid may reuse, so the folder is copied into the returned string
// at once.
std::string home_folder(const EnvLookup& env) {
    if (auto h = env("HOME"); h && !h->empty()) return *h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    throw ConfigError("Cannot determine the home folder (HOME is not set)");
}

// Per-user data folder of the backend: whisper programs and models must be
// writable by the user who runs the backend.
std::string backend_data_folder(const EnvLookup& env) {
    fs::path base;
    // A relative XDG_DATA_HOME is ignored, since it would make the data folder depend on the
    // working folder. With "data" there and HOME as "/home/u" the result is
    // "/home/u/.local/share/Orvane/backend". The home folder is looked up just in that branch, so
    // an absolute XDG_DATA_HOME works without one.
    if (auto x = env("XDG_DATA_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) {
        base = *x;
    } else {
        base = fs::path(home_folder(env)) / ".local" / "share";
    }
    return (base / "Orvane" / "backend").string();
}

// Compares exactly, so the caller has to pass upper case. Blanks are not stripped: a LOG_LEVEL set
// to an empty text or to " INFO" is refused.
void check_log_level(const std::string& level) {
    static const char* const kLevels[] = {"CRITICAL", "FATAL", "ERROR", "WARN", "WARNING", "INFO", "DEBUG", "NOTSET"};
    for (const char* l : kLevels) if (level == l) return;
    throw ConfigError("Unknown level: '" + level + "'");
}

// An address of an outside service: http or https, without trailing "/".
std::string service_url(const Reader& r, const std::string& name, const std::string& fallback) {
    std::string url = r.trimmed(name, fallback);
    while (!url.empty() && url.back() == '/') url.pop_back();
    // The lower-case copy serves the scheme test; the address returned keeps its own letter case,
    // which can matter in a path.
    const std::string lower = ascii_lower(url);
    if (!(lower.starts_with("http://") || lower.starts_with("https://")) || url.find_first_of(" \t\r\n") != std::string::npos) {
        throw ConfigError(name + " must be an http or https address, got '" + url + "'");
    }
    return url;
}

// A blank setting means that no digest is pinned, whereas a malformed one stops start-up instead
// of being treated as absent.
std::optional<std::string> sha256_setting(const Reader& r, const std::string& name) {
    const auto text = r.trimmed_or_none(name);
    if (!text) return std::nullopt;
    auto hex = parse_sha256(*text);
    if (!hex) throw ConfigError(name + " must be a SHA-256 digest of 64 hex digits, got '" + *text + "'");
    return hex;
}

// The releases API, the model hub and the digests pinned for downloads.
void read_download_sources(const Reader& r, ServerConfig& c) {
    c.WHISPER_RELEASE_API_URL = service_url(r, "WHISPER_RELEASE_API_URL", "https://api.github.com");
    c.WHISPER_SERVER_BINARY_SHA256 = sha256_setting(r, "WHISPER_SERVER_BINARY_SHA256");
    c.WHISPER_MODEL_SHA256 = sha256_setting(r, "WHISPER_MODEL_SHA256");
}

// The defaults are the initial values of HttpServerOptions: each field is passed as its own
// fallback before it is overwritten. They must therefore satisfy the ranges given here as well.
HttpServerOptions read_http_options(const Reader& r) {
    HttpServerOptions o;
    constexpr unsigned kManyConnections = 1'000'000;
    o.max_connections = r.count("HTTP_MAX_CONNECTIONS", o.max_connections, kManyConnections);
    o.max_connections_per_peer = r.count("HTTP_MAX_CONNECTIONS_PER_PEER", o.max_connections_per_peer, kManyConnections);
    o.loopback_connections = r.count("HTTP_LOOPBACK_CONNECTIONS", o.loopback_connections, kManyConnections);
    o.reserved_health_connections = r.count("HTTP_RESERVED_HEALTH_CONNECTIONS", o.reserved_health_connections, 1024);
    // The loop index serves both as RouteClass value and as index into max_in_flight, so the
    // enumerators must run from 0 to kRouteClassCount - 1 without gaps.
    for (std::size_t i = 0; i < kRouteClassCount; ++i) {
        std::string name = route_class_name(static_cast<RouteClass>(i));
        // The offset is right for the letters a to z ('c' - 'a' + 'A' is 'C'), so a route class
        // name has to consist of lower-case letters to form its variable name.
        for (char& ch : name) ch = static_cast<char>(ch - 'a' + 'A');
        o.max_in_flight[i] = r.count("HTTP_MAX_IN_FLIGHT_" + name, o.max_in_flight[i], kManyConnections);
    }
    o.header_timeout = r.seconds("HTTP_HEADER_TIMEOUT_S", o.header_timeout);
    o.keep_alive_timeout = r.seconds("HTTP_KEEP_ALIVE_TIMEOUT_S", o.keep_alive_timeout);
    o.waiting_bodies_per_peer = r.count("HTTP_WAITING_BODIES_PER_PEER", o.waiting_bodies_per_peer, kManyConnections);
    o.body_start_timeout = r.seconds("HTTP_BODY_START_TIMEOUT_S", o.body_start_timeout);
    o.body_rate_window = r.seconds("HTTP_BODY_RATE_WINDOW_S", o.body_rate_window);
    // The range check runs on the signed number before the cast, so a negative setting is refused
    // rather than wrapping to a huge unsigned limit.
    o.body_window_min_bytes = static_cast<std::uint64_t>(r.integer_in(
        "HTTP_BODY_WINDOW_MIN_BYTES", static_cast<std::int64_t>(o.body_window_min_bytes), 1, std::int64_t{1} << 30));
    o.body_min_rate = static_cast<std::uint64_t>(r.integer_in(
        "HTTP_BODY_MIN_RATE_BYTES_PER_S", static_cast<std::int64_t>(o.body_min_rate), 1, std::int64_t{1} << 40));
    o.write_timeout = r.seconds("HTTP_WRITE_TIMEOUT_S", o.write_timeout);
    // This is 1 TiB. Dividing it by kMiB bounds MAX_UPLOAD_MB so that the product upload_mb * kMiB
    // below stays within the same limit and cannot overflow.
    constexpr std::int64_t kMaxBody = std::int64_t{1} << 40;
    // MAX_UPLOAD_MB is the upload limit users set; HTTP_UPLOAD_MAX_BYTES,
    // when given, states the same limit to the byte and wins.
    const std::int64_t upload_mb = r.integer_in("MAX_UPLOAD_MB", 512, 1, kMaxBody / std::int64_t{kMiB});
    // With MAX_UPLOAD_MB=100 the fallback is 100 * kMiB bytes; adding HTTP_UPLOAD_MAX_BYTES=5000
    // makes the limit 5000. MAX_UPLOAD_MB is parsed in both cases, so a malformed one stops
    // start-up even when the byte setting would win.
    o.upload_body_limit = static_cast<std::uint64_t>(
        r.integer_in("HTTP_UPLOAD_MAX_BYTES", upload_mb * std::int64_t{kMiB}, 1, kMaxBody));
    o.chat_body_limit = static_cast<std::uint64_t>(
        r.integer_in("HTTP_CHAT_MAX_BYTES", static_cast<std::int64_t>(o.chat_body_limit), 1, kMaxBody));
    o.io_threads_max = r.count("HTTP_IO_THREADS_MAX", o.io_threads_max, 1024);
    o.worker_threads = r.count("HTTP_WORKER_THREADS", o.worker_threads, 4096);
    o.app_worker_threads = r.count("HTTP_APP_WORKER_THREADS", o.app_worker_threads, 4096);
    return o;
}

}  // namespace

// The lookup copies the text at once, since the pointer from getenv may become stale when the
// environment changes. A variable set to an empty text returns an empty string, not nullopt;
// several settings depend on that difference.
EnvLookup process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
        return std::nullopt;
    };
}

// Compares the whole name exactly. For the file shared by two catalogue ids, "ggml-large-v3.bin",
// it returns "large-v3".
std::optional<std::string> ServerConfig::model_id_for_file(const std::string& file_name) const {
    for (const auto& [file, id] : MODEL_FILE_TO_ID) if (file == file_name) return id;
    return std::nullopt;
}

// The order of the steps matters: the default binary name comes before the asset names, the hub
// address before every address built on it, VAD_FILTER before the VAD defaults, and the catalogue
// before the choice of the model.
ServerConfig load_server_config(const EnvLookup& env) {
    const Reader r{env};
    ServerConfig c;

    c.LOG_LEVEL = ascii_upper(env("LOG_LEVEL").value_or("INFO"));
    check_log_level(c.LOG_LEVEL);
    c.USER_AGENT = "Quorvel-Realtime/1.0";
    c.WHISPER_CPP_REPO = "ggml-org/whisper.cpp";
    c.WHISPER_CPP_VERSION = r.trimmed_or_none("WHISPER_CPP_VERSION");
    c.WHISPER_SERVER_DEFAULT_BINARY = "whisper-server-linux-x64-cpu";
    c.WHISPER_SERVER_ASSET = r.trimmed("WHISPER_SERVER_ASSET", c.WHISPER_SERVER_DEFAULT_BINARY + ".zip");
    c.WHISPER_SERVER_ARCHIVE_BINARY = r.trimmed("WHISPER_SERVER_ARCHIVE_BINARY", c.WHISPER_SERVER_DEFAULT_BINARY);
    c.WHISPER_SERVER_BINARY_NAME = r.trimmed("WHISPER_SERVER_BINARY_NAME", "whisper-server");
    c.WHISPER_SERVER_BINARY_URL = r.trimmed_or_none("WHISPER_SERVER_BINARY_URL");
    c.WHISPER_SERVER_HOST = "127.0.0.1";
    c.WHISPER_SERVER_PORT = r.integer_in("WHISPER_SERVER_PORT", 8178, 1, 65535);
    c.WHISPER_SERVER_STARTUP_TIMEOUT_S = r.integer("WHISPER_SERVER_STARTUP_TIMEOUT_S", "120");
    c.WHISPER_SERVER_REQUEST_TIMEOUT_S = r.integer("WHISPER_SERVER_REQUEST_TIMEOUT_S", "300");
    // Zero is allowed: the engine's next restart time then equals the end of the previous start,
    // so a restart for other settings begins without a pause.
    c.WHISPER_RESTART_INTERVAL_S = r.integer_in("WHISPER_RESTART_INTERVAL_S", 5, 0, 3600);
    c.WHISPER_SERVER_THREADS = r.trimmed("WHISPER_THREADS", "");
    c.MODEL_NAME = r.trimmed("WHISPER_MODEL", "large-v3");
    c.DEFAULT_LANGUAGE = r.trimmed("WHISPER_LANGUAGE", "de");
    c.MODEL_HUB_URL = service_url(r, "HF_ENDPOINT", "https://huggingface.co");

    // Worked out even when both folder variables are set, because the defaults are stored too.
    // Start-up therefore needs a home folder or an absolute XDG_DATA_HOME in any case.
    const std::string data = backend_data_folder(env);
    c.DEFAULT_MODEL_CACHE = (fs::path(data) / "models").string();
    c.DEFAULT_BIN_DIR = (fs::path(data) / "bin").string();
    c.MODEL_CACHE_DIR = r.path("MODEL_CACHE_DIR", c.DEFAULT_MODEL_CACHE);
    c.BIN_DIR = r.path("WHISPER_CPP_BIN_DIR", c.DEFAULT_BIN_DIR);

    read_download_sources(r, c);

    {
        auto v = env("WHISPER_VAD_FILTER");
        // Just the word "false", in any letter case, turns the filter off. Other texts leave it
        // on, "0" and "no" included, and so does an empty value.
        c.VAD_FILTER = ascii_lower(v && !v->empty() ? *v : "true") != "false";
    }
    c.VAD_MODEL_FILE = "ggml-silero-v5.1.2.bin";
    c.VAD_MODEL_URL = r.trimmed("WHISPER_VAD_MODEL_URL",
                                c.MODEL_HUB_URL + "/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin");

    for (const char* id_file : {"small:ggml-small.bin", "large:ggml-large-v3.bin", "large-v3:ggml-large-v3.bin",
                                "large-v3-turbo:ggml-large-v3-turbo.bin"}) {
        const std::string entry = id_file;
        // Each entry needs a colon between id and file: in "small:ggml-small.bin" it stands at
        // index 5, which gives the id "small" and the file "ggml-small.bin".
        const auto colon = entry.find(':');
        const std::string file = entry.substr(colon + 1);
        c.MODEL_CATALOG.push_back({entry.substr(0, colon), ModelDefinition{file, model_url(c.MODEL_HUB_URL, file)}});
    }
    // Inverts the catalogue with one entry per file. "large" first adds ggml-large-v3.bin, then
    // "large-v3" finds that file and overwrites the id in place, so four models end as three
    // entries.
    for (const auto& [id, def] : c.MODEL_CATALOG) {
        bool replaced = false;
        for (auto& [file, known_id] : c.MODEL_FILE_TO_ID) {
            if (file == def.file_name) { known_id = id; replaced = true; }
        }
        if (!replaced) c.MODEL_FILE_TO_ID.push_back({def.file_name, id});
    }
    // Both variables are read every time, but only a name outside the
    // catalogue uses them.
    const std::string custom_file = r.trimmed("WHISPER_MODEL_FILE", "ggml-large-v3.bin");
    const std::string custom_url = r.trimmed("WHISPER_MODEL_URL", model_url(c.MODEL_HUB_URL, "ggml-large-v3.bin"));
    // The custom pair is set first and replaced when the name is in the catalogue. "small" gives
    // ggml-small.bin whatever WHISPER_MODEL_FILE says, while an unknown name keeps the custom
    // pair. The comparison is exact, so "Small" counts as unknown.
    c.MODEL_DEF = ModelDefinition{custom_file, custom_url};
    for (const auto& [id, def] : c.MODEL_CATALOG) if (id == c.MODEL_NAME) c.MODEL_DEF = def;
    c.MODEL_FILE_NAME = c.MODEL_DEF.file_name;
    c.MODEL_DOWNLOAD_URL = c.MODEL_DEF.download_url;

    c.DEFAULT_ENGINE_VAD_CONFIG = Json::object();
    c.DEFAULT_ENGINE_VAD_CONFIG["enabled"] = c.VAD_FILTER;
    c.DEFAULT_ENGINE_VAD_CONFIG["threshold"] = r.number("WHISPER_VAD_THRESHOLD", "0.5");
    c.DEFAULT_ENGINE_VAD_CONFIG["minSpeechDurationMs"] = r.integer("WHISPER_VAD_MIN_SPEECH_DURATION_MS", "250");
    c.DEFAULT_ENGINE_VAD_CONFIG["minSilenceDurationMs"] = r.integer("WHISPER_VAD_MIN_SILENCE_DURATION_MS", "200");
    c.DEFAULT_ENGINE_VAD_CONFIG["maxSpeechDurationS"] = r.integer("WHISPER_VAD_MAX_SPEECH_DURATION_S", "30");
    c.DEFAULT_ENGINE_VAD_CONFIG["speechPadMs"] = r.integer("WHISPER_VAD_SPEECH_PAD_MS", "100");
    c.DEFAULT_ENGINE_VAD_CONFIG["samplesOverlap"] = r.number("WHISPER_VAD_SAMPLES_OVERLAP", "0.5");

    // The reference is const, so reading through it adds no keys: each name used below must have
    // been set above. "samplesOverlap" has no counterpart among the realtime keys and is left out.
    const Json& vad = c.DEFAULT_ENGINE_VAD_CONFIG;
    c.DEFAULT_REALTIME_TURN_DETECTION = Json::object();
    c.DEFAULT_REALTIME_TURN_DETECTION["enabled"] = vad["enabled"];
    c.DEFAULT_REALTIME_TURN_DETECTION["threshold"] = vad["threshold"];
    c.DEFAULT_REALTIME_TURN_DETECTION["silence_duration_ms"] = vad["minSilenceDurationMs"];
    c.DEFAULT_REALTIME_TURN_DETECTION["prefix_padding_ms"] = vad["speechPadMs"];
    c.DEFAULT_REALTIME_TURN_DETECTION["min_speech_duration_ms"] = vad["minSpeechDurationMs"];
    c.DEFAULT_REALTIME_TURN_DETECTION["max_speech_duration_s"] = vad["maxSpeechDurationS"];

    c.DEFAULT_NOISE_FLOOR = 0.0015;
    c.REALTIME_PARTIAL_INTERVAL_MS = r.integer("REALTIME_PARTIAL_INTERVAL_MS", "750");
    c.REALTIME_PARTIAL_MIN_AUDIO_MS = r.integer("REALTIME_PARTIAL_MIN_AUDIO_MS", "500");
    c.REALTIME_MAX_BUFFER_SECONDS = r.integer_in("REALTIME_MAX_BUFFER_SECONDS", 120, 1, 3600);

    {
        std::string url = orvane::common::py_strip(env("LLM_BASE_URL").value_or(""));
        while (!url.empty() && url.back() == '/') url.pop_back();
        // A value that is blank or consists of slashes alone is empty by now and gets the local
        // default.
        c.LLM_BASE_URL = url.empty() ? "http://127.0.0.1:11434" : url;
    }
    c.LLM_MODEL = orvane::common::py_strip(env("LLM_MODEL").value_or(""));
    c.LLM_PROXY_MAX_BODY_MB = r.integer_in("LLM_PROXY_MAX_BODY_MB", 64, 1, 4096);
    c.FFMPEG_TIMEOUT_SECONDS = r.integer_in("FFMPEG_TIMEOUT_SECONDS", 300, 1, 86400);
    c.UPLOAD_MIN_SAMPLE_RATE_HZ = r.integer_in("UPLOAD_MIN_SAMPLE_RATE_HZ", 4000, 1, 16000);
    c.UPLOAD_WAV_MAX_RATIO = r.integer_in("UPLOAD_WAV_MAX_RATIO", 64, 1, 65536);
    c.UPLOAD_WAV_EXTRA_MB = r.integer_in("UPLOAD_WAV_EXTRA_MB", 16, 0, 65536);
    c.SSL_CERT_FILE = env("SSL_CERT_FILE").value_or("");
    {
        auto v = env("CORS_ALLOW_ORIGINS");
        const std::string list = v && !v->empty() ? *v : "*";
        std::size_t start = 0;
        // Splits at commas and drops blank parts: "a, ,b" gives "a" and "b". The last part has no
        // comma after it, so the end is tested after the part is stored. A list of "," leaves no
        // origin at all.
        while (true) {
            const std::size_t comma = list.find(',', start);
            std::string origin = orvane::common::py_strip(std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!origin.empty()) c.CORS_ALLOW_ORIGINS.push_back(std::move(origin));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    c.HTTP = read_http_options(r);
    return c;
}

void create_server_folders(const ServerConfig& config) {
    for (const fs::path& dir : {config.BIN_DIR, config.MODEL_CACHE_DIR}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        // An existing folder sets no error code. The second test catches a path that exists as
        // something else without an error being reported, for which "not a folder" is the message.
        if (ec || !fs::is_directory(dir)) {
            throw ConfigError("Cannot create folder " + dir.string() + ": " + (ec ? ec.message() : "not a folder"));
        }
    }
}

}  // namespace orvane::speech_server
