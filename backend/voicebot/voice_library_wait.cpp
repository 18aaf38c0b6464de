// Waiting until the library's previews are stored, the bot's start-up
// wait, and the library's status snapshot. Each check holds the library
// lock (and, inside, the preview cache's lock) only while it counts; the
// progress line, the error and the pause come after it is released, so the
// preparation can publish between checks.
#include "voicebot/voicebot_manager.h"

#include "tts/frontend/voice_identity.h"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace orvane::voicebot {

// The "error" key is written only when the job carries an error, so its absence tells a reader
// there is none.
nlohmann::ordered_json preview_job_json(const tts::frontend::PreviewJob& job) {
    nlohmann::ordered_json out{{"speaker", job.speaker}, {"state", job.state}};
    if (job.error) out["error"] = *job.error;
    return out;
}

namespace {

// Pause between two checks of wait_for_previews; all three branches of pause use it.
constexpr auto kWaitPoll = std::chrono::milliseconds(100);

// One recorded file per voice lets the cache look the files up directly. With any other count, say
// 0 files for 3 voices, files and voices cannot be paired, so the states are asked for by profile
// and voice.
std::vector<tts::frontend::PreviewJob> entry_states(tts::frontend::PreviewCache& previews, const LibraryEntry& entry) {
    if (entry.files.size() == entry.voices.size()) return previews.status_of_files(entry.files);
    return previews.status(*entry.profile, entry.voices);
}

// The result refers either into the entry or to `scratch`, which the next call may overwrite, so
// use it before calling again and keep both alive meanwhile. An entry without a stored key gets
// one computed from its profile.
const std::string& catalog_key_of(const LibraryEntry& entry, std::string& scratch) {
    if (!entry.catalog_key.empty()) return entry.catalog_key;
    scratch = tts::frontend::voice_catalog_key(*entry.profile);
    return scratch;
}

// Either pointer may be null and then counts as not stopped.
bool stop_requested(const std::stop_token* cancel, const RunSignal* stop) {
    return (cancel && cancel->stop_requested()) || (stop && stop->is_set());
}

// 0.1 s, ended early by either stop.
void pause(const std::stop_token* cancel, const RunSignal* stop) {
    if (stop) {
        stop->wait_for(kWaitPoll);
    } else if (cancel) {
        // Nothing notifies this local condition variable and its predicate stays false, so only a
        // stop request on the token or the timeout ends the wait.
        std::mutex lock;
        std::condition_variable_any woken;
        std::unique_lock hold(lock);
        woken.wait_for(hold, *cancel, kWaitPoll, [] { return false; });
    } else {
        std::this_thread::sleep_for(kWaitPoll);
    }
}

}  // namespace

// Without a configuration the wait covers the entries of the whole library.
bool VoiceBotManager::wait_for_previews(const std::stop_token* cancel) {
    return wait_for_previews(cancel, nullptr, nullptr);
}

// Polls until the previews are stored. Returns true once each counted preview is ready, returns
// false after a stop, and throws std::runtime_error when a library error, a failed job or a
// preview still missing after requeueing makes success impossible. With `config`, only entries
// with the same catalog key count.
bool VoiceBotManager::wait_for_previews(const std::stop_token* cancel, const RunSignal* stop,
                                        const tts::frontend::TtsSettings* config) {
    std::optional<std::pair<std::size_t, std::size_t>> previous_progress;
    // Stays empty without a configuration; the entry filter below then tests `!config` first and
    // does not compare it.
    const std::string scope_key = config ? tts::frontend::voice_catalog_key(*config) : std::string();
    // Previews found missing once the preparation had ended (no file, no
    // job): queued once; still missing at a later check, they fail the wait
    // instead of keeping it polling forever.
    std::set<std::string> requeued;
    while (!stop_requested(cancel, stop)) {
        std::vector<LibraryError> errors;
        std::vector<tts::frontend::PreviewJob> failed;
        std::vector<std::string> missing_details;
        bool prepared = false;
        std::size_t ready = 0;
        std::size_t total = 0;
        {
            std::lock_guard guard(library_lock_);
            prepared = library_.prepared();
            // While a configured preparation is still running, its errors are left out, so they
            // cannot fail the wait before it has ended.
            if (prepared || !library_.config) errors = *library_.errors;
            std::vector<const LibraryEntry*> entries;
            std::string scratch;
            for (const LibraryEntry& entry : *library_.entries) {
                if (!config || catalog_key_of(entry, scratch) == scope_key) entries.push_back(&entry);
            }
            if (config) {
                std::vector<LibraryError> scoped;
                for (const LibraryError& error : errors) {
                    // An error of the chosen model counts in any case. One filed under
                    // "Bibliothek" counts only if no entry matches the model, so a general library
                    // error does not block a model that was found.
                    if (error.model == config->ttsModel || (entries.empty() && error.model == "Bibliothek")) {
                        scoped.push_back(error);
                    }
                }
                errors = std::move(scoped);
                // Without this error an absent model would pass the success test below, because 0
                // ready of 0 previews are equal.
                if (prepared && entries.empty() && errors.empty()) {
                    errors.push_back({config->ttsModel, "Modell nicht heruntergeladen oder nicht verfügbar."});
                }
            }
            if (prepared) {
                for (const LibraryEntry* entry : entries) {
                    const std::vector<tts::frontend::PreviewJob> states = entry_states(*previews_, *entry);
                    std::vector<std::string> to_queue;
                    for (const tts::frontend::PreviewJob& state : states) {
                        // States other than "ready", "error" and "missing" raise only the total,
                        // which keeps the loop waiting: 4 ready and 1 unfinished give 4/5.
                        ++total;
                        if (state.state == "ready") ++ready;
                        if (state.state == "error") failed.push_back(state);
                        if (state.state != "missing") continue;
                        const std::string file = previews_->path_of(*entry->profile, state.speaker).string();
                        // The insert records the file and tells whether it was new: a first
                        // sighting is queued, a second one becomes a failure.
                        if (requeued.insert(file).second) {
                            to_queue.push_back(state.speaker);
                        } else {
                            missing_details.push_back(state.speaker + ": Hörprobe fehlt");
                        }
                    }
                    // The states read above still say "missing" for these voices, so this check
                    // ends with ready below total and the loop goes round again.
                    if (!to_queue.empty()) previews_->prepare(*entry->profile, to_queue);
                }
            }
            // Tested and logged under the library lock, so the reported count belongs to the same
            // library state that allowed the start.
            if (prepared && errors.empty() && failed.empty() && missing_details.empty() && ready == total) {
                add_log("Alle " + std::to_string(ready) + " TTS-Hörproben" +
                            (config ? " für " + config->ttsModel : std::string()) +
                            " sind gespeichert. Weitere Initialisierung freigegeben.",
                        true);
                return true;
            }
        }
        // All problems found in this check go into one message, joined with "; ", so a user sees
        // them together and not one per attempt.
        if (!errors.empty() || !failed.empty() || !missing_details.empty()) {
            std::string details;
            const auto add = [&](const std::string& text) { details += (details.empty() ? "" : "; ") + text; };
            for (const LibraryError& error : errors) add(error.model + ": " + error.error);
            for (const tts::frontend::PreviewJob& job : failed) {
                add(job.speaker + ": " +
                    (job.error && !job.error->empty() ? *job.error : std::string("Generierung fehlgeschlagen")));
            }
            for (const std::string& text : missing_details) add(text);
            throw std::runtime_error("Voice-Bot-Start blockiert: TTS-Hörproben unvollständig. " + details);
        }
        // An empty optional differs from any pair, so the first count is logged. After that only a
        // change is: 3/10, 3/10, 4/10 gives two lines.
        if (prepared && previous_progress != std::pair(ready, total)) {
            add_log("Warte auf TTS-Hörproben: " + std::to_string(ready) + "/" + std::to_string(total) + " gespeichert.",
                    true);
            previous_progress = std::pair(ready, total);
        }
        pause(cancel, stop);
    }
    // Reached only through a stop. Clearing the flag keeps status() from reporting "starting"; the
    // throw above leaves the flag as it is.
    is_starting.store(false);
    return false;
}

// Takes one configuration snapshot and uses it for both the library setup and the wait, so a
// configuration replaced meanwhile cannot make them disagree. The local shared pointers keep the
// raw pointers passed on valid until the wait returns.
bool VoiceBotManager::wait_for_startup_previews() {
    const std::shared_ptr<const VoiceBotConfigModel> bot = config();
    add_log("Warte auf TTS-Hörproben des ausgewählten Modells (" + bot->ttsModel + ").", true);
    configure_library(*bot, false);
    const std::shared_ptr<RunSignal> stop = run_signal();
    return wait_for_previews(nullptr, stop.get(), bot.get());
}

// The library lock is held for the whole snapshot, with the preview cache queried inside it, so
// models and errors come from the same library state.
nlohmann::ordered_json VoiceBotManager::library_status() const {
    std::lock_guard guard(library_lock_);
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const LibraryEntry& entry : *library_.entries) {
        nlohmann::ordered_json previews = nlohmann::ordered_json::array();
        for (const tts::frontend::PreviewJob& job : entry_states(*previews_, entry)) {
            previews.push_back(preview_job_json(job));
        }
        models.push_back({{"id", entry.profile->ttsModel}, {"name", entry.profile->ttsModel}, {"previews", previews}});
    }
    // Errors are listed even while the preparation is still running, unlike in the wait, which
    // ignores them until it has ended.
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    for (const LibraryError& error : *library_.errors) {
        errors.push_back({{"model", error.model}, {"error", error.error}});
    }
    return {{"models", models}, {"errors", errors}};
}

}  // namespace orvane::voicebot
