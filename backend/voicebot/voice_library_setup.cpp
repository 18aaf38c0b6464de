// Accepting a voice-library configuration, restoring it at start-up, and
// the background preparation that turns it into the library's models,
// voices and queued previews.
//
// Lock order: the library lock before the preview cache's lock. Slow work
// (model and voice listing) runs outside the library lock; a preparation
// publishes only while its revision is still the current one.
#include "voicebot/failure_kinds.h"
#include "voicebot/thread_name.h"
#include "voicebot/voicebot_manager.h"

#include "orvane/common/json_limits.h"
#include "orvane/common/json_text.h"
#include "orvane/common/unicode_text.h"
#include "tts/frontend/voice_identity.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

namespace orvane::voicebot {
namespace {

namespace fs = std::filesystem;

class ManagerVoiceLibrary final : public VoiceLibraryPort {
public:
    explicit ManagerVoiceLibrary(VoiceBotManager& manager) : manager_(manager) {}
    void configure_library(const tts::frontend::TtsSettings& config, bool force) override {
        manager_.configure_library(config, force);
    }
    // The list of jobs the manager returns is dropped; the port's callers get no result.
    void prepare_previews(const tts::frontend::TtsSettings& config) override { manager_.prepare_previews(config); }

private:
    VoiceBotManager& manager_;
};

// The TTS settings of a configuration as the library compares them: the
// record's TTS fields validated again, so that a derived record compares by
// those fields alone.
nlohmann::ordered_json tts_settings_of(const tts::frontend::TtsSettings& config) {
    // Both sides of a comparison pass through the same validation, so a value that validation
    // normalises does not count as a change.
    return tts::frontend::TtsSettings::model_validate(config.tts::frontend::TtsSettings::model_dump()).model_dump();
}

std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "Datei nicht lesbar: " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    // Checks the input stream alone: an empty file sets the fail bit on `text`, not on `in`, and
    // comes back as an empty string rather than as a read error.
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "Datei nicht lesbar: " + path.string());
    return std::move(text).str();
}

// The stored file as an object, or the failure whose kind names why not.
nlohmann::ordered_json read_library_object(const fs::path& path) {
    if (!fs::exists(path)) throw std::system_error(ENOENT, std::generic_category(), path.string());
    const std::string text = read_whole_file(path);
    if (!orvane::common::is_valid_utf8(text)) {
        throw failure_kind::named(failure_kind::kUnicodeDecode, "library.json ist kein gültiges UTF-8.");
    }
    // May be any JSON value, such as an array or a number; both callers check is_object
    // themselves.
    return orvane::common::parse_json<nlohmann::ordered_json>(text);
}

std::string library_text(const nlohmann::ordered_json& data) {
    orvane::common::PyJsonOptions options;
    options.ensure_ascii = false;
    return orvane::common::py_json_dumps(data, options);
}

// Accepts an empty object and empty arrays, but refuses {"k": ["a", 1]}. prepare_library relies on
// this when it converts a stored array to a vector of strings.
bool is_voice_catalogue(const nlohmann::ordered_json& catalog) {
    if (!catalog.is_object()) return false;
    for (const auto& [key, voices] : catalog.items()) {
        if (!voices.is_array()) return false;
        for (const auto& voice : voices) {
            if (!voice.is_string()) return false;
        }
    }
    return true;
}

}  // namespace

std::shared_ptr<const VoiceBotConfigModel> as_config_model(const tts::frontend::TtsSettings& config) {
    if (const auto* full = dynamic_cast<const VoiceBotConfigModel*>(&config)) {
        // A copy, so that changes the caller makes to its record later do not reach the shared
        // one.
        return std::make_shared<const VoiceBotConfigModel>(*full);
    }
    return std::make_shared<const VoiceBotConfigModel>(read_voice_bot_config(config.tts::frontend::TtsSettings::model_dump()));
}

std::shared_ptr<VoiceLibraryPort> own_voice_library(VoiceBotManager& manager) {
    return std::make_shared<ManagerVoiceLibrary>(manager);
}

std::vector<LocalTtsModel> VoiceBotManager::list_local_models(const tts::frontend::TtsSettings& config) const {
    // A listing function set in the options replaces the built-in one, and no hub client is made.
    if (options_.local_models) return options_.local_models(config);
    const tts::frontend::HubClient hub(hub_settings());
    return local_tts_models(&config, &hub);
}

std::vector<std::string> VoiceBotManager::list_voices(const tts::frontend::TtsSettings& config) const {
    return options_.tts_voices ? options_.tts_voices(config) : tts::frontend::voices(config);
}

// Checks the sample text, then compares, stores and counts the configuration in one locked step,
// and starts the background preparation after the lock is released. An unchanged configuration
// without `force` returns with no write and no new run.
void VoiceBotManager::configure_library(const tts::frontend::TtsSettings& config, bool force) {
    if (orvane::common::py_strip(config.ttsPreviewText).empty()) {
        throw std::invalid_argument("Der Beispieltext darf nicht leer sein.");
    }
    const nlohmann::ordered_json data = tts_settings_of(config);
    std::shared_ptr<const VoiceBotConfigModel> accepted = as_config_model(config);
    long revision = 0;
    {
        std::lock_guard guard(library_lock_);
        // Until a first configuration has been accepted there is nothing to compare with, so the
        // call goes on even without `force`.
        if (!force && library_.config && tts_settings_of(*library_.config) == data) return;
        nlohmann::ordered_json stored = data;
        // Carried over from memory, because the whole file is rewritten and the settings alone
        // would erase the catalogue.
        stored["knownVoices"] = *library_.known_voices;
        // Written before the state below changes: if it throws, the accepted configuration and the
        // revision stay as they were.
        write_library_file(previews_->directory, library_text(stored));
        // A new sample text makes the previews spoken from the old one useless, so nothing is
        // named to be kept; the preparation names its own set later.
        if (library_.config && library_.config->ttsPreviewText != config.ttsPreviewText) previews_->retain({});
        library_.config = accepted;
        // This is what retires older runs: with the revision going from 4 to 5, a run started for
        // 4 finds itself outdated and publishes nothing.
        revision = ++library_.revision;
    }
    // Two callers may get here in the opposite order of their revisions. That does no harm, since
    // the revision a run carries decides whether it publishes, not when it started.
    start_library_thread(accepted, revision);
}

void VoiceBotManager::start_library_thread(std::shared_ptr<const tts::frontend::TtsSettings> config, long revision) {
    std::lock_guard guard(library_threads_lock_);
    // Runs that ended are joined here (at once), so the list stays short.
    std::erase_if(library_threads_, [](LibraryThread& run) {
        // A run still at work is left alone, so several may overlap. The flag is set as the last
        // step of a run, which leaves the join only the thread's exit to wait for.
        if (!run.done->load()) return false;
        run.thread.join();
        return true;
    });
    // Shared by the thread and its list entry, because the run may end before the entry is stored,
    // and entries move when the list is trimmed or grows.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The lambda owns `config` for as long as the run lasts. It uses the manager through `this`,
    // so the thread must be joined before the manager's members go; a std::jthread requests a stop
    // and joins when destroyed.
    std::jthread thread([this, config = std::move(config), revision, done](std::stop_token stop) {
        name_current_thread("vb-library");
        try {
            // prepare_library handles standard exceptions itself, but its handler can throw too,
            // and an exception leaving a thread function ends the process.
            prepare_library(*config, revision, stop);
        } catch (const std::exception& e) {
            add_log(std::string("TTS-Bibliotheksvorbereitung abgebrochen: ") + e.what());
        } catch (...) {
            add_log("TTS-Bibliotheksvorbereitung abgebrochen.");
        }
        done->store(true);
    });
    library_threads_.push_back({std::move(thread), std::move(done)});
}

void VoiceBotManager::restore_library() {
    const fs::path path = previews_->directory / kLibraryFileName;
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as no file instead of throwing.
    if (!fs::is_regular_file(path, ec)) {
        // Accepting the defaults writes the first library.json and starts a preparation. This call
        // stands outside the try block, so its exceptions reach the caller.
        configure_library(VoiceBotConfigModel{}, false);
        return;
    }
    try {
        const nlohmann::ordered_json data = read_library_object(path);
        if (!data.is_object()) throw std::invalid_argument("Ungültige gespeicherte TTS-Bibliothek.");
        const nlohmann::ordered_json catalog =
            data.contains("knownVoices") ? data["knownVoices"] : nlohmann::ordered_json::object();
        // Checked before anything is stored, so that a malformed catalogue never becomes the known
        // voices.
        if (!is_voice_catalogue(catalog)) throw std::invalid_argument("Ungültiger gespeicherter Stimmenkatalog.");
        // Runs once at start-up, before any preparation of this process.
        edit_library([&](VoiceLibraryState& state) {
            // Must come before configure_library, which writes the known voices from memory into
            // the file and would otherwise replace the stored catalogue with an empty one.
            state.known_voices = std::make_shared<const nlohmann::ordered_json>(catalog);
        });
        configure_library(read_voice_bot_config(data), false);
    } catch (const std::exception& e) {
        // When reading or checking the file fails, no configuration is accepted and no preparation
        // starts; the library then shows this one error.
        const std::string kind = failure_kind::of(e);
        add_log("TTS-Bibliothek konnte nicht geladen werden: " + kind + ".");
        edit_library([&](VoiceLibraryState& state) {
            state.errors = std::make_shared<const std::vector<LibraryError>>(
                std::vector<LibraryError>{{"Bibliothek", "Laden fehlgeschlagen: " + kind}});
        });
    }
}

// Puts the selected voice first, remembers the configuration and voice order for the getters
// below, and hands both to the preview cache. The voices are listed before the lock is taken, so a
// slow engine does not block the getters.
std::vector<tts::frontend::PreviewJob> VoiceBotManager::prepare_previews(const tts::frontend::TtsSettings& config, bool retry) {
    std::vector<std::string> supported = list_voices(config);
    const std::string selected = tts::frontend::canonical_speaker(config.ttsModel, config.ttsSpeaker);
    if (const auto at = std::find(supported.begin(), supported.end(), selected); at != supported.end()) {
        // Moves the selected voice to the front and keeps the others in order: a, b, c, d with c
        // selected becomes c, a, b, d. A selection that is not in the list changes nothing.
        std::rotate(supported.begin(), at, std::next(at));
    }
    {
        std::lock_guard guard(preview_state_lock_);
        // A clone, so the stored record does not depend on the caller's object; it is set together
        // with the speakers under one lock.
        preview_config_ = std::shared_ptr<const tts::frontend::TtsSettings>(config.clone());
        preview_speakers_ = supported;
    }
    return previews_->prepare(config, supported, retry);
}

std::shared_ptr<const tts::frontend::TtsSettings> VoiceBotManager::preview_config() const {
    std::lock_guard guard(preview_state_lock_);
    // The copied pointer keeps its record alive even if prepare_previews replaces it a moment
    // later. A separate call to preview_speakers may already see the newer list.
    return preview_config_;
}

std::vector<std::string> VoiceBotManager::preview_speakers() const {
    std::lock_guard guard(preview_state_lock_);
    return preview_speakers_;
}

// Collects models, voices and errors in local variables without holding the library lock, then
// publishes them in one locked step if no newer configuration has been accepted. Each installed
// model gets its own profile, not just the one selected in `config`. The early returns for a stop
// or an outdated revision leave prepared_revision alone.
void VoiceBotManager::prepare_library(const tts::frontend::TtsSettings& config, long revision, const std::stop_token& stop) {
    std::vector<LibraryEntry> entries;
    std::vector<LibraryError> errors;
    nlohmann::ordered_json discovered = nlohmann::ordered_json::object();
    std::set<std::string> unavailable;
    const auto still_current = [&] { return revision == library_.revision; };  // library lock held
    try {
        const std::vector<LocalTtsModel> catalog = list_local_models(config);
        std::vector<std::string> installed;
        for (const LocalTtsModel& model : catalog) {
            if (model.installed) installed.push_back(model.id);
        }
        for (const LocalTtsModel& model : catalog) {
            // Independent of the installed flag: a model can be offered and still have its error
            // listed.
            if (model.error && !model.error->empty()) errors.push_back({model.id, *model.error});
        }
        // The smaller model heads the library, so its previews come first.
        std::sort(installed.begin(), installed.end(), [](const std::string& a, const std::string& b) {
            const bool a_small = a.find("0.6B") != std::string::npos;
            const bool b_small = b.find("0.6B") != std::string::npos;
            // Size decides first and the id breaks ties: "B-1.7B", "B-0.6B", "A-1.7B" sort to
            // "B-0.6B", "A-1.7B", "B-1.7B".
            if (a_small != b_small) return a_small;
            return a < b;
        });
        for (const std::string& id : installed) {
            if (stop.stop_requested()) return;
            // Built from the id and the model paths, with the sample text and recognition language
            // added below. The speaker selected in `config` is not carried over, as it belongs to
            // that configuration's model.
            auto profile = std::make_shared<tts::frontend::TtsSettings>(tts::frontend::TtsSettings::model_validate(
                nlohmann::ordered_json{{"ttsModel", id}, {"ttsModelPaths", config.ttsModelPaths}}));
            profile->ttsPreviewText = config.ttsPreviewText;
            profile->sttLanguage = config.sttLanguage;
            // One try block for each model, so a failed voice listing costs that model alone and
            // the loop goes on.
            try {
                std::vector<std::string> supported = list_voices(*profile);
                // Stored before the list is moved into the entry on the next line.
                discovered[tts::frontend::voice_catalog_key(*profile)] = supported;
                entries.push_back({profile, std::move(supported)});
            } catch (const std::exception& e) {
                const std::string kind = failure_kind::of(e);
                errors.push_back({id, kind});
                add_log("TTS-Stimmen (" + id + ") nicht verfügbar: " + kind + ".");
                const std::string key = tts::frontend::voice_catalog_key(*profile);
                std::shared_ptr<const nlohmann::ordered_json> known;
                {
                    std::lock_guard guard(library_lock_);
                    // Copying the pointer is enough: the catalogue behind it is never changed in
                    // place, so the search below needs no lock.
                    known = library_.known_voices;
                }
                const auto found = known->find(key);
                // A model whose voices cannot be listed now stays on offer with those last seen.
                // Without any, it appears among the errors alone, and its key is missing from the
                // new catalogue.
                if (found != known->end() && found->is_array() && !found->empty()) {
                    discovered[key] = *found;
                    entries.push_back({profile, found->get<std::vector<std::string>>()});
                    // Remembered so that the entry is published but no previews are queued for it
                    // at the end.
                    unavailable.insert(key);
                }
            }
        }
        if (stop.stop_requested()) return;
        for (LibraryEntry& entry : entries) {
            entry.catalog_key = tts::frontend::voice_catalog_key(*entry.profile);
            for (const std::string& voice : entry.voices) {
                entry.files.emplace_back(voice, previews_->path_of(*entry.profile, voice));
            }
        }
        // Held to the end of the try block, over publishing, the file and the queueing, so
        // configure_library cannot slip in a newer revision halfway.
        std::lock_guard guard(library_lock_);
        if (!still_current()) return;
        std::vector<std::pair<tts::frontend::TtsSettings, std::vector<std::string>>> wanted;
        for (const LibraryEntry& entry : entries) wanted.emplace_back(*entry.profile, entry.voices);
        // Includes entries that rest on remembered voices, so a passing failure to list them does
        // not cost them their finished previews.
        previews_->retain(wanted);
        library_.entries = std::make_shared<const std::vector<LibraryEntry>>(entries);
        library_.errors = std::make_shared<const std::vector<LibraryError>>(errors);
        library_.known_voices = std::make_shared<const nlohmann::ordered_json>(discovered);
        const fs::path path = previews_->directory / kLibraryFileName;
        // Read back so that only the catalogue is replaced and the settings stay as
        // configure_library wrote them. If this fails, the new entries are already published, and
        // the handler below replaces just the error list.
        nlohmann::ordered_json data = read_library_object(path);
        if (!data.is_object()) throw std::invalid_argument("Ungültige gespeicherte TTS-Bibliothek.");
        data["knownVoices"] = discovered;
        write_library_file(previews_->directory, library_text(data));
        for (const LibraryEntry& entry : entries) {
            if (unavailable.contains(entry.catalog_key)) continue;
            previews_->prepare(*entry.profile, entry.voices);
        }
    } catch (const std::exception& e) {
        const std::string kind = failure_kind::of(e);
        add_log("TTS-Bibliotheksvorbereitung fehlgeschlagen: " + kind + ".");
        // Unwinding has already released the guard of the try block, so this lock does not wait on
        // its own thread.
        std::lock_guard guard(library_lock_);
        if (still_current()) {
            library_.errors = std::make_shared<const std::vector<LibraryError>>(
                std::vector<LibraryError>{{"Bibliothek", kind}});
        }
    }
    std::lock_guard guard(library_lock_);
    // Reached after a failure too: prepared means that the work for this revision has ended, not
    // that it succeeded. The revision is checked again because the lock was free in between.
    if (still_current()) library_.prepared_revision = revision;
}

}  // namespace orvane::voicebot
