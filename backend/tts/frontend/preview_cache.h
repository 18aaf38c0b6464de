#pragma once
// Spoken samples of TTS voices ("previews") as WAV files in one folder, one
// per (synthesis identity, speaker). One worker thread makes the missing
// ones in queue order with the owner's synthesis routine. Every queued task
// carries a version, so only the newest request for a preview may set its
// state or write its file; an allow-list (set by retain) says which
// previews are still wanted. The worker is stopped and joined when the cache
// goes, so it never outlives the routine and the log it calls.
#include "tts/frontend/tts_settings.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::tts::frontend {

// The audio of one preview: samples at full scale 1.0, and their rate.
struct PreviewAudio {
    std::vector<float> samples;
    int sample_rate = 0;
};

// {"speaker", "state"} with state "queued", "generating", "ready", "error"
// (then also "error": the failure text) or, from status only, "missing".
struct PreviewJob {
    std::string speaker;
    std::string state;
    std::optional<std::string> error;
    bool operator==(const PreviewJob&) const = default;
};

// <LOCALAPPDATA>/Orvane/tts_previews when that variable is set (to any
// value, also an empty one), else ~/.cache/Orvane/tts_previews; read anew at
// each call.
std::filesystem::path default_preview_directory();

class PreviewCache {
public:
    // Called on the worker thread without the cache's lock, with an
    // independent copy of the settings; may call current() and the other
    // methods. Throws to fail the preview.
    using Synthesize = std::function<PreviewAudio(const TtsSettings& settings, const std::string& speaker)>;
    using Log = std::function<void(const std::string& line)>;

    // `directory` empty: <LOCALAPPDATA>/Orvane/tts_previews when that
    // variable is set (to any value), else ~/.cache/Orvane/tts_previews.
    // Starts no thread; removes the temporary files of previews whose
    // writing a crash interrupted, and creates nothing on disk.
    PreviewCache(Synthesize synthesize, Log log, std::filesystem::path directory = {});
    // Stops the worker: a preview being made is finished but not stored, and
    // queued ones are dropped. Waits for the worker to end.
    ~PreviewCache();
    PreviewCache(const PreviewCache&) = delete;
    PreviewCache& operator=(const PreviewCache&) = delete;

    const std::filesystem::path directory;

    // Queues the previews of `speakers` that are allowed, have no file and no
    // job yet (with `retry`, also those whose job failed); starts the worker
    // when tasks wait and none runs. Returns status(config, speakers).
    std::vector<PreviewJob> prepare(const TtsSettings& config, const std::vector<std::string>& speakers,
                                    bool retry = false);
    // One entry per speaker, in order: "ready" when the file exists, else the
    // job's state, else "missing".
    // A preview that was made or found on disk (by prepare) and whose file
    // has gone since is "missing" and is queued again (while it is wanted),
    // also when an earlier process made it.
    std::vector<PreviewJob> status(const TtsSettings& config, const std::vector<std::string>& speakers);
    // status() for previews whose files (path_of) the caller keeps: pairs of
    // speaker and file, so that frequent polls skip hashing identities.
    std::vector<PreviewJob> status_of_files(const std::vector<std::pair<std::string, std::filesystem::path>>& files);
    // The preview's WAV bytes, or nullopt when it has no file.
    std::optional<std::string> read(const TtsSettings& config, const std::string& speaker) const;
    // Makes exactly these previews the wanted ones: forgets other jobs and
    // deletes other preview files (names of 64 lower-case hex digits and
    // ".wav" or ".tmp"; other files in the folder stay). Creates the folder.
    void retain(const std::vector<std::pair<TtsSettings, std::vector<std::string>>>& entries);
    // True while no allow-list is set, or the preview is in it; false once
    // the cache is being destroyed, so a synthesis that asks can give up.
    bool current(const TtsSettings& config, const std::string& speaker) const;

    // The preview's file: directory / (SHA-256 of its identity) + ".wav".
    std::filesystem::path path_of(const TtsSettings& config, const std::string& speaker) const;

    // Tests: called on the worker thread, without the lock, right before a
    // preview's file is written (the file's path).
    void set_write_hook(std::function<void(const std::filesystem::path&)> hook) { write_hook_ = std::move(hook); }

private:
    struct Task {
        std::shared_ptr<const TtsSettings> settings;
        std::string speaker;
        std::string key;
        unsigned long long generation = 0;
    };

    void run();
    bool is_current_locked(const std::string& key) const;
    void start_worker_locked();
    void queue_locked(std::shared_ptr<const TtsSettings> settings, const std::string& speaker, const std::string& key);

    Synthesize synthesize_;
    Log log_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, PreviewJob> jobs_;
    std::deque<Task> queue_;
    std::map<std::string, unsigned long long> job_versions_;
    std::map<std::string, std::shared_ptr<const TtsSettings>> job_settings_;  // to make a preview again
    std::function<void(const std::filesystem::path&)> write_hook_;
    std::optional<std::set<std::string>> allowed_;
    unsigned long long generation_ = 0;
    bool stopping_ = false;
    bool worker_alive_ = false;
    std::thread worker_;
};

}  // namespace orvane::tts::frontend
