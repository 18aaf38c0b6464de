#include "speech_server/app.h"

#include "speech_server/http/admission.h"
#include "speech_server/llm_routes.h"
#include "speech_server/models.h"
#include "speech_server/realtime_routes.h"
#include "speech_server/transcription_routes.h"
#include "speech_server/vad.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane::speech_server {
namespace {

std::mutex& loader_mutex() {
    static std::mutex m;
    return m;
}

VoiceBotLoader& loader_slot() {
    static VoiceBotLoader loader;
    return loader;
}

// The server's own origin, as a page it served itself would send it.
bool is_own_origin(const std::string& origin, std::uint16_t local_port) {
    auto u = boost::urls::parse_absolute_uri(origin);
    if (!u || u->scheme() != "http" || !u->encoded_path().empty() || u->has_query() || u->has_userinfo()) return false;
    const std::uint16_t port = u->has_port() ? u->port_number() : 80;
    if (port != local_port) return false;
    const std::string host = u->host();
    if (host == "localhost") return true;
    boost::system::error_code ec;
    std::string literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    const auto address = boost::asio::ip::make_address(literal, ec);
    return !ec && is_loopback_address(address);
}

// A Host header that names this machine's loopback interface: the three
// names a local client uses, with no port or this server's own.
bool is_local_host(const std::string& host, std::uint16_t local_port) {
    std::string_view name = host;
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos && name.find(']', colon) == std::string_view::npos) {
        const std::string_view port = name.substr(colon + 1);
        if (port != std::to_string(local_port)) return false;
        name = name.substr(0, colon);
    }
    return name == "127.0.0.1" || name == "[::1]" || boost::beast::iequals(name, "localhost");
}

Response json_ok(const Json& body) { return json_response(body); }

std::uint64_t next_instance_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

void add_engine_status(Json& j, const EngineStatus& s) {
    j["ready"] = s.ready;
    j["loading"] = s.loading;
    j["error"] = s.error ? Json(*s.error) : Json(nullptr);
}

}  // namespace

std::string error_kind_name(const std::exception& error) {
    if (auto* named = dynamic_cast<const NamedError*>(&error)) return named->kind();
    if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
    if (dynamic_cast<const std::runtime_error*>(&error)) return "RuntimeError";
    return "Exception";
}

void set_voice_bot_loader(VoiceBotLoader loader) {
    std::lock_guard lock(loader_mutex());
    loader_slot() = std::move(loader);
}

RouteGuard local_only_guard() {
    return [](const Request& req) {
        if (!is_loopback_address(req.peer_address)) throw HttpError(403, "Zugriff nur lokal erlaubt.");
        if (auto origin = req.header("Origin"); origin && !is_own_origin(*origin, req.local_port)) {
            throw HttpError(403, "Fremde Herkunft (Origin) abgelehnt.");
        }
        if (auto host = req.header("Host"); !host || !is_local_host(*host, req.local_port)) {
            throw HttpError(403, "Fremder Host abgelehnt.");
        }
    };
}

SpeechServerApp::SpeechServerApp(ServerConfig config, AppOptions options)
    : config_(std::move(config)),
      cors_(config_.CORS_ALLOW_ORIGINS),
      engine_(options.engine ? std::move(options.engine)
                             : std::make_shared<WhisperEngine>(config_, std::move(options.engine_options))),
      transcriber_(std::make_shared<const Transcriber>(config_, *engine_)),
      preload_engine_(std::move(options.preload_engine)),
      app_dir_(std::move(options.app_dir)),
      default_vad_(normalize_engine_vad_config(config_, config_.DEFAULT_ENGINE_VAD_CONFIG)),
      instance_id_(next_instance_id()) {
    // The voice bot is optional: whatever stops it from loading leaves the rest
    // of the server working and is reported by the health route.
    try {
        VoiceBotLoader loader = std::move(options.voice_bot_loader);
        if (!loader) {
            std::lock_guard lock(loader_mutex());
            loader = loader_slot();
        }
        if (!loader) throw NamedError("ModuleNotFoundError", "No module named 'parlon'");
        VoiceBotModule module = loader();
        router_.include(module.router, kVoiceBotPrefix, local_only_guard(), Workers::app);
        voice_bot_manager_ = std::move(module.manager);
        if (voice_bot_manager_) voice_bot_manager_->use_speech_server(transcriber_, engine_);
        logger()->info("parlon Router erfolgreich unter /api/voicebot geladen.");
    } catch (const std::exception& e) {
        voice_bot_manager_.reset();
        voice_bot_error_ = error_kind_name(e) + ": " + e.what();
        logger()->error("parlon konnte nicht geladen werden: {}", e.what());
    }

    // The desktop app polls /health: it answers on the I/O thread unless the
    // engine's readiness needs the probe, which may block.
    const auto status_spec = [](const char* path) {
        return RouteSpec{"GET", path, kJsonBodyLimit, BodyStorage::memory, RouteClass::status, Runs::worker_pool, Workers::app};
    };
    router_.add_async(status_spec("/"), status_route(&SpeechServerApp::root));
    router_.add_async(status_spec("/health"), status_route(&SpeechServerApp::health));
    router_.add(status_spec("/models"), [this](const Request&) { return json_ok(list_models()); });

    LlmSettings llm = LlmSettings::from_config(config_);
    llm.list_timeout = options.llm_list_timeout;
    llm.exchange_timeout = options.llm_exchange_timeout;
    add_llm_routes(router_, llm, config_.HTTP.chat_body_limit);
    UploadConverter converter{options.ffmpeg_program, std::chrono::seconds(config_.FFMPEG_TIMEOUT_SECONDS)};
    converter.min_sample_rate = static_cast<std::uint32_t>(config_.UPLOAD_MIN_SAMPLE_RATE_HZ);
    converter.wav_ratio = static_cast<std::uint64_t>(config_.UPLOAD_WAV_MAX_RATIO);
    converter.wav_extra_bytes = static_cast<std::uint64_t>(config_.UPLOAD_WAV_EXTRA_MB) * kMiB;
    converter.wav_cap_bytes = config_.HTTP.upload_body_limit;
    add_transcription_routes(router_, transcriber_, std::move(converter), config_.HTTP.upload_body_limit);
    add_realtime_route(router_, RealtimeServices{&config_, transcriber_, engine_.get()});
}

AsyncHandler SpeechServerApp::status_route(StatusBody body) {
    return [this, body](const Request& req) -> boost::asio::awaitable<Response> {
        if (auto known = engine_->status_without_probe()) co_return status_reply(body, *known);
        co_return co_await run_blocking(req, [this, body] { return status_reply(body, engine_->status()); });
    };
}

// The body only changes with the engine's status and the resolved model path,
// so each thread keeps the text it wrote last for each route and app.
Response SpeechServerApp::status_reply(StatusBody body, const EngineStatus& status) {
    struct Cached {
        std::uint64_t app = 0;
        StatusBody body = nullptr;
        EngineStatus status;
        std::string path;
        std::string text;
    };
    thread_local std::array<Cached, 2> cache;
    Cached& slot = cache[body == static_cast<StatusBody>(&SpeechServerApp::root) ? 0 : 1];
    const std::string path = resolved_model_path();
    if (!(slot.app == instance_id_ && slot.body == body && slot.path == path && slot.status.ready == status.ready &&
          slot.status.loading == status.loading && slot.status.error == status.error)) {
        slot = Cached{instance_id_, body, status, path, json_response_body((this->*body)(status))};
    }
    Response r;
    r.body = slot.text;
    return r;
}

SpeechServerApp::~SpeechServerApp() {
    if (startup_thread_.joinable()) {
        startup_thread_.request_stop();
        startup_thread_.join();
    }
}

std::string SpeechServerApp::resolved_model_path() const {
    // Resolving walks every folder of the path (a stat and a readlink each);
    // under the desktop app's polling, and load, that dominated the health
    // route, so each thread keeps its answer for a second. A link changed
    // on disk shows within that second.
    struct Cached {
        fs::path source;
        std::chrono::steady_clock::time_point at;
        std::string path;
    };
    thread_local Cached cached;
    const auto now = std::chrono::steady_clock::now();
    const fs::path source = model_path(config_);
    if (cached.source == source && now - cached.at < std::chrono::seconds(1)) return cached.path;
    std::error_code ec;
    fs::path p = fs::absolute(source, ec);
    if (ec) p = source;
    fs::path resolved = fs::weakly_canonical(p, ec);
    cached = Cached{source, now, (ec ? p : resolved).string()};
    return cached.path;
}

// "engine", "model", "modelFile", "modelPath", "language": the same in / and /health.
void SpeechServerApp::add_model_fields(Json& j) const {
    j["engine"] = "whisper.cpp";
    j["model"] = config_.MODEL_NAME;
    j["modelFile"] = config_.MODEL_FILE_NAME;
    j["modelPath"] = resolved_model_path();
    j["language"] = config_.DEFAULT_LANGUAGE;
}

Json SpeechServerApp::root() { return root(engine_->status()); }

Json SpeechServerApp::root(const EngineStatus& status) {
    Json j = Json::object();
    j["service"] = "quorvel-realtime-whisper";
    add_model_fields(j);
    add_engine_status(j, status);
    j["vad"] = default_vad_;
    return j;
}

Json SpeechServerApp::health() { return health(engine_->status()); }

Json SpeechServerApp::health(const EngineStatus& status) {
    Json j = Json::object();
    j["ok"] = true;
    j["voicebot_available"] = voice_bot_manager_ != nullptr;
    j["voicebot_error"] = voice_bot_error_ ? Json(*voice_bot_error_) : Json(nullptr);
    add_engine_status(j, status);
    add_model_fields(j);
    j["internalPort"] = config_.WHISPER_SERVER_PORT;
    j["vad"] = default_vad_;
    return j;
}

Json SpeechServerApp::list_models() {
    Json j = Json::object();
    j["object"] = "list";
    j["data"] = list_downloaded_models(config_);
    return j;
}

void SpeechServerApp::on_startup() {
    access_log_.add_filter(std::make_shared<HealthEndpointFilter>());
    startup_thread_ = std::jthread([this](std::stop_token stop) { prepare_startup_audio(stop); });
}

void SpeechServerApp::on_shutdown() { engine_->shutdown(); }

void SpeechServerApp::prepare_startup_audio(std::stop_token stop) {
    try {
        if (voice_bot_manager_) {
            voice_bot_manager_->restore_library();
            try {
                // Only a shut-down cancels the wait; then there is nothing to preload for.
                if (!voice_bot_manager_->wait_for_previews(&stop)) return;
            } catch (const std::runtime_error& e) {
                logger()->error("TTS preview preparation failed; Whisper preload remains blocked: {}", e.what());
                return;
            }
        }
        if (stop.stop_requested() || !preload_engine_) return;
        preload_engine_();
    } catch (const std::exception& e) {
        logger()->error("Exception in thread prepare_startup_audio: {}: {}", error_kind_name(e), e.what());
    } catch (...) {
        logger()->error("Exception in thread prepare_startup_audio");
    }
}

std::unique_ptr<SpeechServerApp> build_app(const EnvLookup& env, AppOptions options) {
    ServerConfig config = load_server_config(env);
    set_log_level(config.LOG_LEVEL);
    create_server_folders(config);
    return std::make_unique<SpeechServerApp>(std::move(config), std::move(options));
}

}  // namespace orvane::speech_server
