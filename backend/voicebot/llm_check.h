#pragma once
// The bot's two dealings with the language-model server outside the dialog:
// the model check while the bot starts (is the configured model installed?)
// and the pre-warm at the start of each call, which sends the opening of the
// conversation once so that the model is loaded and the prompt evaluated
// when the caller's first words arrive.
#include "voicebot/voicebot_manager.h"

#include "dialog/conversation/dialog_callbacks.h"
#include "dialog/conversation/llm_http.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace orvane::voicebot {

// 10 s to connect, 10 s without data; the model list is a few KB, so 4 MiB
// and 30 s in all bound a server whose answer never ends or only trickles.
inline constexpr dialog::conversation::HttpLimits kModelCheckLimits{
    std::chrono::seconds(10), std::chrono::seconds(10), std::size_t{1} << 20, {std::size_t{4} << 20, std::chrono::seconds(30)}};

// GET <llmUrl without trailing "/">/api/tags and look the model up in
// "models"[].name; a name without a tag is looked up with ":latest". Throws
// dialog::conversation::LlmHttpError for connection, limits, status 400..599
// and a `stop` requested meanwhile (the request ends at once then),
// std::runtime_error for a body that is no JSON and "Ollama-Modell '<name>'
// fehlt. Bitte ein installiertes Modell auswählen." for a missing model.
// Logs one detail line when it is there.
void check_llm(VoiceBotManager& manager, std::stop_token stop = {},
               const dialog::conversation::HttpLimits& limits = kModelCheckLimits);

// The pre-warm threads of the bot ("llm-prewarm"), one per call. They are
// owned here: the destructor (and `stop_all`) aborts their requests and joins
// them, so none outlives the manager.
class LlmPrewarmer {
public:
    using Prewarm = std::function<double(const std::string& url, const std::string& model, double temperature,
                                         const dialog::conversation::Json& messages, std::stop_token stop)>;

    struct Options {
        std::function<double()> clock;  // monotonic seconds; monotonic_seconds when empty
        Prewarm prewarm;                // dialog::conversation::prewarm_llm when empty
    };

    explicit LlmPrewarmer(VoiceBotManager& manager) : LlmPrewarmer(manager, Options{}) {}
    LlmPrewarmer(VoiceBotManager& manager, Options options);
    ~LlmPrewarmer();
    LlmPrewarmer(const LlmPrewarmer&) = delete;
    LlmPrewarmer& operator=(const LlmPrewarmer&) = delete;

    // Copies each message of `history` (the dialog passes its first one),
    // takes the current configuration and starts the thread; returns at once.
    void start(const dialog::conversation::Json& history);
    // Aborts every running pre-warm and waits for its thread.
    void stop_all();
    // Waits for the threads that are done or still running, without aborting.
    void join_all();

private:
    void run(const dialog::conversation::Json& messages, std::shared_ptr<const VoiceBotConfigModel> cfg, std::stop_token stop);
    void reap_locked();

    VoiceBotManager& manager_;
    const Options options_;
    std::mutex lock_;
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::vector<Worker> threads_;
};

}  // namespace orvane::voicebot
