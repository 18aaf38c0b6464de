#pragma once
// The speech server application: configuration, cross-origin policy, the
// optional voice-bot routes under /api/voicebot, the status routes and the
// start-up and shut-down hooks. Other parts of the server add their routes to
// router() before it serves.
#include "speech_server/config.h"
#include "speech_server/cors.h"
#include "speech_server/engine.h"
#include "speech_server/http.h"
#include "speech_server/logging.h"
#include "speech_server/named_error.h"
#include "speech_server/transcription.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

namespace orvane::speech_server {

// NamedError (speech_server/named_error.h): the health route reports load
// errors as "<kind>: <message>".

// The kind name of any error: NamedError's own, "RuntimeError" for other
// runtime errors, "ValueError" for invalid arguments, else "Exception".
std::string error_kind_name(const std::exception& error);

// The voice bot's manager, as the start-up hook drives it.
class VoiceBotManager {
public:
    virtual ~VoiceBotManager() = default;
    virtual void restore_library() = 0;
    // Blocks until every voice preview is stored (true), or until `cancel` is
    // requested (false); throws std::runtime_error when the previews cannot
    // become ready.
    virtual bool wait_for_previews(const std::stop_token* cancel = nullptr) = 0;
    // The server's own transcription and engine, for recognising call audio
    // in-process; both stay alive as long as the manager holds them.
    virtual void use_speech_server(std::shared_ptr<const Transcriber> transcriber, std::shared_ptr<WhisperEngine> engine) {
        (void)transcriber;
        (void)engine;
    }
};

// What the voice-bot library supplies: its routes (paths without the prefix)
// and its manager.
struct VoiceBotModule {
    Router router;
    std::shared_ptr<VoiceBotManager> manager;
};
// Builds the voice-bot module or throws the reason it cannot be loaded.
using VoiceBotLoader = std::function<VoiceBotModule()>;

// The voice-bot library registers its loader here before the server is
// built. Without one, loading fails with "ModuleNotFoundError: No module
// named 'parlon'" and the server runs without the voice bot.
void set_voice_bot_loader(VoiceBotLoader loader);

inline constexpr const char* kVoiceBotPrefix = "/api/voicebot";

// Refuses requests from other machines ("Zugriff nur lokal erlaubt."),
// requests whose Origin header names another site than this server's own
// loopback address ("Fremde Herkunft (Origin) abgelehnt.") and requests whose
// Host is not 127.0.0.1, localhost or [::1], with or without this server's
// port ("Fremder Host abgelehnt."), each with 403: a web page open in the
// user's browser also reaches the server from loopback, and one that renamed
// its own host to a loopback address (DNS rebinding) sends no Origin on a GET
// but still its own host name.
RouteGuard local_only_guard();

struct AppOptions {
    VoiceBotLoader voice_bot_loader;             // empty: the registered one
    std::shared_ptr<WhisperEngine> engine;       // empty: a new engine for this configuration
    EngineOptions engine_options;                // for that new engine
    // Run by the start-up thread once the voice previews are ready: the
    // whisper engine's preload (the server program sets
    // WhisperEngine::preload_engine). Empty: the start-up thread stops there.
    std::function<void()> preload_engine;
    std::filesystem::path app_dir = ".";        // the folder the backend runs from
    // Time limits of the language-model proxy: model-list requests, and chat
    // completions and pulls (connecting and each wait for data).
    std::chrono::milliseconds llm_list_timeout{30'000};
    std::chrono::milliseconds llm_exchange_timeout{120'000};
    // The converter of uploads, found on PATH when it has no slash.
    std::string ffmpeg_program = "ffmpeg";
};

class SpeechServerApp {
public:
    SpeechServerApp(ServerConfig config, AppOptions options = {});
    ~SpeechServerApp();  // ends and joins the start-up thread
    SpeechServerApp(const SpeechServerApp&) = delete;
    SpeechServerApp& operator=(const SpeechServerApp&) = delete;

    Router& router() { return router_; }
    const CorsPolicy& cors() const { return cors_; }
    AccessLog& access_log() { return access_log_; }
    const ServerConfig& config() const { return config_; }
    WhisperEngine& engine() { return *engine_; }
    // Transcription in-process (the voice bot's path); valid while the app lives.
    const Transcriber& transcriber() const { return *transcriber_; }
    const std::filesystem::path& app_dir() const { return app_dir_; }
    const std::shared_ptr<VoiceBotManager>& voice_bot_manager() const { return voice_bot_manager_; }
    const std::optional<std::string>& voice_bot_error() const { return voice_bot_error_; }

    // The bodies of GET /, /health and /models; the first two with the
    // engine's status as given or as asked now.
    Json root();
    Json root(const EngineStatus& status);
    Json health();
    Json health(const EngineStatus& status);
    Json list_models();

    // Attaches the access-log filter and starts the start-up thread (voice
    // library, previews, then the engine preload); returns at once.
    void on_startup();
    // Stops the whisper server; a start under way gives up.
    void on_shutdown();

private:
    void prepare_startup_audio(std::stop_token stop);
    std::string resolved_model_path() const;
    void add_model_fields(Json& j) const;
    using StatusBody = Json (SpeechServerApp::*)(const EngineStatus&);
    AsyncHandler status_route(StatusBody body);
    Response status_reply(StatusBody body, const EngineStatus& status);

    ServerConfig config_;
    CorsPolicy cors_;
    Router router_;
    AccessLog access_log_;
    std::shared_ptr<WhisperEngine> engine_;
    std::shared_ptr<const Transcriber> transcriber_;
    std::function<void()> preload_engine_;
    std::filesystem::path app_dir_;
    // Fixed by the configuration: the "vad" of / and /health.
    const Json default_vad_;
    const std::uint64_t instance_id_;  // tells apart the apps a thread's caches served
    std::shared_ptr<VoiceBotManager> voice_bot_manager_;
    std::optional<std::string> voice_bot_error_;
    std::jthread startup_thread_;
};

// Reads the configuration from `env`, sets the log level, creates the
// folders and builds the application. Throws ConfigError (or the error of a
// folder) when the configuration cannot be used.
std::unique_ptr<SpeechServerApp> build_app(const EnvLookup& env, AppOptions options = {});

}  // namespace orvane::speech_server
