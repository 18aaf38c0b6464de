#include "server/app.h"

#include "server/models.h"
#include "server/vad.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace hubrin {
namespace {

std::mutex& loader_mutex() {
    static std::mutex m;
    return m;
}

VoiceBotLoader& loader_slot() {
    static VoiceBotLoader loader;
    return loader;
}

bool is_loopback(const boost::asio::ip::address& a) {
    if (a.is_v4()) return a.to_v4().is_loopback();
    if (a.is_v6()) {
        const auto v6 = a.to_v6();
        if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
        return v6.is_loopback();
    }
    return false;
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
    return !ec && is_loopback(address);
}

Response json_ok(const Json& body) { return json_response(body); }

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
        if (!is_loopback(req.peer_address)) throw HttpError(403, "Zugriff nur lokal erlaubt.");
        if (auto origin = req.header("Origin"); origin && !is_own_origin(*origin, req.local_port)) {
            throw HttpError(403, "Fremde Herkunft (Origin) abgelehnt.");
        }
    };
}

SpeechServerApp::SpeechServerApp(ServerConfig config, AppOptions options)
    : config_(std::move(config)),
      cors_(config_.CORS_ALLOW_ORIGINS),
      engine_(options.engine ? std::move(options.engine)
                             : std::make_shared<WhisperEngine>(config_, std::move(options.engine_options))),
      preload_engine_(std::move(options.preload_engine)),
      app_dir_(std::move(options.app_dir)) {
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
        router_.include(module.router, kVoiceBotPrefix, local_only_guard());
        voice_bot_manager_ = std::move(module.manager);
        logger()->info("parlon Router erfolgreich unter /api/voicebot geladen.");
    } catch (const std::exception& e) {
        voice_bot_manager_.reset();
        voice_bot_error_ = error_kind_name(e) + ": " + e.what();
        logger()->error("parlon konnte nicht geladen werden: {}", e.what());
    }

    router_.add("GET", "/", [this](const Request&) { return json_ok(root()); });
    router_.add("GET", "/health", [this](const Request&) { return json_ok(health()); });
    router_.add("GET", "/models", [this](const Request&) { return json_ok(list_models()); });
}

SpeechServerApp::~SpeechServerApp() {
    if (startup_thread_.joinable()) {
        startup_thread_.request_stop();
        startup_thread_.join();
    }
}

std::string SpeechServerApp::resolved_model_path() const {
    std::error_code ec;
    fs::path p = fs::absolute(model_path(config_), ec);
    if (ec) p = model_path(config_);
    fs::path resolved = fs::weakly_canonical(p, ec);
    return (ec ? p : resolved).string();
}

// "engine", "model", "modelFile", "modelPath", "language": the same in / and /health.
void SpeechServerApp::add_model_fields(Json& j) const {
    j["engine"] = "whisper.cpp";
    j["model"] = config_.MODEL_NAME;
    j["modelFile"] = config_.MODEL_FILE_NAME;
    j["modelPath"] = resolved_model_path();
    j["language"] = config_.DEFAULT_LANGUAGE;
}

Json SpeechServerApp::root() {
    Json j = Json::object();
    j["service"] = "quorvel-realtime-whisper";
    add_model_fields(j);
    add_engine_status(j, engine_->status());
    j["vad"] = normalize_engine_vad_config(config_, config_.DEFAULT_ENGINE_VAD_CONFIG);
    return j;
}

Json SpeechServerApp::health() {
    Json j = Json::object();
    j["ok"] = true;
    j["voicebot_available"] = voice_bot_manager_ != nullptr;
    j["voicebot_error"] = voice_bot_error_ ? Json(*voice_bot_error_) : Json(nullptr);
    add_engine_status(j, engine_->status());
    add_model_fields(j);
    j["internalPort"] = config_.WHISPER_SERVER_PORT;
    j["vad"] = normalize_engine_vad_config(config_, config_.DEFAULT_ENGINE_VAD_CONFIG);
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

}  // namespace hubrin
