/*
 * Checks that the configured model is installed and runs the pre-warm requests on background
 * threads. check_llm works on the caller's thread and reports failure by throwing, whereas a
 * failed pre-warm is merely logged, since the call can go on without it. LlmPrewarmer keeps its
 * threads in a list guarded by lock_: start adds one and clears out finished ones, while stop_all
 * and join_all take the whole list and wait outside the lock.
 */
#include "voicebot/llm_check.h"

#include "voicebot/fixed_text.h"
#include "voicebot/pcm_level.h"
#include "voicebot/thread_name.h"

#include "dialog/conversation/prewarm.h"
#include "orvane/common/json_limits.h"

#include <cstdio>
#include <set>
#include <stdexcept>

namespace orvane::voicebot {
namespace {

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

void check_llm(VoiceBotManager& manager, std::stop_token stop, const dialog::conversation::HttpLimits& limits) {
    const auto cfg = manager.config();
    dialog::conversation::LlmConnection connection(without_trailing_slashes(cfg->llmUrl) + "/api/tags", limits);
    // Registered before open, so a stop already requested closes the connection right here.
    // Declared after the connection, it is destroyed first and cannot fire on a dead object.
    std::stop_callback on_stop(stop, [&connection] { connection.close(); });
    connection.open();
    const std::string body = connection.read_rest();
    const dialog::conversation::Json reply = orvane::common::parse_json_or_discarded<dialog::conversation::Json>(body);
    if (reply.is_discarded()) throw std::runtime_error("Antwort des KI-Servers ist kein JSON: " + body.substr(0, 200));
    std::set<std::string> names;
    // Entries of another shape are skipped; a reply without a usable list leaves `names` empty and
    // ends as a missing model.
    if (reply.is_object()) {
        const auto models = reply.find("models");
        if (models != reply.end() && models->is_array()) {
            for (const auto& entry : *models) {
                if (!entry.is_object()) continue;
                const auto name = entry.find("name");
                if (name != entry.end() && name->is_string()) names.insert(name->get<std::string>());
            }
        }
    }
    std::string model = cfg->llmModel;
    // "abc" is looked up as "abc:latest", while "abc:7b" stays as it is.
    if (model.find(':') == std::string::npos) model += ":latest";
    if (!names.contains(model)) {
        throw std::runtime_error("Ollama-Modell '" + model + "' fehlt. Bitte ein installiertes Modell auswählen.");
    }
    manager.add_log("Ollama-Modell " + model + " verfügbar.", true);
}

LlmPrewarmer::LlmPrewarmer(VoiceBotManager& manager, Options options) : manager_(manager), options_(std::move(options)) {}

LlmPrewarmer::~LlmPrewarmer() { stop_all(); }

// The caller must hold lock_. Erasing a Worker joins its jthread, which is brief because `done` is
// set as the thread's last step.
void LlmPrewarmer::reap_locked() {
    // Threads whose request has ended are joined at the next start, so a
    // long-running bot does not collect them.
    std::erase_if(threads_, [](const Worker& w) { return w.done->load(); });
}

void LlmPrewarmer::start(const dialog::conversation::Json& history) {
    dialog::conversation::Json messages = dialog::conversation::Json::array();
    if (history.is_array()) {
        for (const auto& message : history) messages.push_back(message);
    }
    auto cfg = manager_.config();
    std::lock_guard guard(lock_);
    reap_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread owns its copy of the messages and its configuration, so neither the caller's
    // history nor a later configuration change affects it.
    std::jthread thread([this, done, messages = std::move(messages), cfg = std::move(cfg)](std::stop_token stop) {
        run(messages, cfg, stop);
        done->store(true);
    });
    threads_.push_back(Worker{std::move(done), std::move(thread)});
}

void LlmPrewarmer::run(const dialog::conversation::Json& messages, std::shared_ptr<const VoiceBotConfigModel> cfg,
                       std::stop_token stop) {
    name_current_thread("llm-prewarm");
    const auto clock = options_.clock ? options_.clock : std::function<double()>(monotonic_seconds);
    try {
        const double started = clock();
        const double prompt_seconds =
            options_.prewarm ? options_.prewarm(cfg->llmUrl, cfg->llmModel, cfg->llmTemperature, messages, stop)
                             : dialog::conversation::prewarm_llm(cfg->llmUrl, cfg->llmModel, cfg->llmTemperature, messages,
                                                                 dialog::conversation::kPrewarmLimits, stop);
        manager_.add_log("LLM vorgewärmt nach " + fixed_text(clock() - started) + " s (Prompt-Auswertung " +
                             fixed_text(prompt_seconds) + " s).",
                         true);
    } catch (const std::exception& e) {
        // Logging may throw too, and an exception leaving a thread function would terminate the
        // process.
        try {
            manager_.add_log(std::string("LLM-Vorwärmen fehlgeschlagen; erste Antwort startet etwas später: ") + e.what(),
                             true);
        } catch (...) {
        }
    } catch (...) {
        try {
            manager_.add_log("LLM-Vorwärmen fehlgeschlagen; erste Antwort startet etwas später: unbekannter Fehler",
                             true);
        } catch (...) {
        }
    }
}

void LlmPrewarmer::stop_all() {
    std::vector<Worker> threads;
    {
        std::lock_guard guard(lock_);
        threads.swap(threads_);
    }
    // Every thread is asked to stop before the first join, so the requests wind down side by side
    // instead of one after another.
    for (auto& w : threads) w.thread.request_stop();
    threads.clear();  // joins
}

void LlmPrewarmer::join_all() {
    std::vector<Worker> threads;
    {
        std::lock_guard guard(lock_);
        threads.swap(threads_);
    }
    for (auto& w : threads) {
        // Joined explicitly, because the destructor of a jthread would request a stop first and
        // abort the request.
        if (w.thread.joinable()) w.thread.join();
    }
}

}  // namespace orvane::voicebot
