#include "tts/frontend/preview_cache.h"

#include "orvane/common/atomic_file.h"
#include "orvane/common/type_name.h"
#include "tts/frontend/voice_identity.h"
#include "tts/shaping/wav_encoding.h"

#include <fmt/format.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <typeinfo>

namespace fs = std::filesystem;

namespace orvane::tts::frontend {
namespace {

constexpr const char* kPreviewFormat = "pcm16-native-v2";

// 64 lower-case hex digits and ".wav" or ".tmp": the only names retain may
// delete, so the voice library and phrase files beside them stay.
bool preview_file_name(const std::string& name) {
    if (name.size() != 68) return false;
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    const std::string suffix = name.substr(64);
    return suffix == ".wav" || suffix == ".tmp";
}

std::string kind_name(const std::exception& e) { return common::type_name_in_texts(typeid(e)); }

bool file_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A preview being written lies under a hidden temporary name beside its
// file (".<64 hex digits>.wav.tmp…"); one that a crash interrupted stays
// there for good unless it is removed when the cache starts.
void remove_leftover_temporaries(const fs::path& directory) {
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 1 + 68 + 4 || name[0] != '.' || name.compare(65, 8, ".wav.tmp") != 0) continue;
        if (!preview_file_name(name.substr(1, 64) + ".wav")) continue;
        std::error_code removed;
        fs::remove(it->path(), removed);
    }
}

}  // namespace

fs::path default_preview_directory() {
    if (const char* local = std::getenv("LOCALAPPDATA")) return fs::path(local) / "Orvane" / "tts_previews";
    fs::path home;
    if (const char* h = std::getenv("HOME")) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    return home / ".cache" / "Orvane" / "tts_previews";
}

PreviewCache::PreviewCache(Synthesize synthesize, Log log, fs::path dir)
    : directory(dir.empty() ? default_preview_directory() : std::move(dir)), synthesize_(std::move(synthesize)), log_(std::move(log)) {
    remove_leftover_temporaries(directory);
}

PreviewCache::~PreviewCache() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

fs::path PreviewCache::path_of(const TtsSettings& config, const std::string& speaker) const {
    nlohmann::ordered_json identity = synthesis_identity(config);
    identity["speaker"] = speaker;
    identity["format"] = kPreviewFormat;
    return directory / (identity_digest(identity) + ".wav");
}

bool PreviewCache::is_current_locked(const std::string& key) const {
    return !stopping_ && (!allowed_ || allowed_->contains(key));
}

std::vector<PreviewJob> PreviewCache::prepare(const TtsSettings& config, const std::vector<std::string>& speakers,
                                              bool retry) {
    {
        // One copy of the settings serves every voice of this call.
        std::shared_ptr<const TtsSettings> settings;
        const auto copy = [&] {
            if (!settings) settings = config.clone();
            return settings;
        };
        std::lock_guard lock(mutex_);
        for (const std::string& speaker : speakers) {
            const std::string key = path_of(config, speaker).string();
            if (allowed_ && !allowed_->contains(key)) continue;
            if (file_exists(key)) {
                // Found on disk, made by this process or an earlier one: it
                // is made again should its file go (see status_of_files).
                jobs_[key] = {speaker, "ready", std::nullopt};
                job_settings_[key] = copy();
                continue;
            }
            if (const auto it = jobs_.find(key);
                it != jobs_.end() && it->second.state != "ready" && !(retry && it->second.state == "error")) {
                continue;
            }
            queue_locked(copy(), speaker, key);
        }
    }
    wake_.notify_all();
    return status(config, speakers);
}

void PreviewCache::queue_locked(std::shared_ptr<const TtsSettings> settings, const std::string& speaker,
                                const std::string& key) {
    ++generation_;
    job_versions_[key] = generation_;
    jobs_[key] = {speaker, "queued", std::nullopt};
    job_settings_[key] = settings;
    queue_.push_back({std::move(settings), speaker, key, generation_});
    if (!stopping_) start_worker_locked();
}

void PreviewCache::start_worker_locked() {
    if (worker_alive_) return;
    // A worker that ended has left its body; joining it here is immediate.
    if (worker_.joinable()) worker_.join();
    worker_alive_ = true;
    worker_ = std::thread([this] { run(); });
}

std::vector<PreviewJob> PreviewCache::status(const TtsSettings& config, const std::vector<std::string>& speakers) {
    std::vector<std::pair<std::string, fs::path>> files;
    files.reserve(speakers.size());
    for (const std::string& speaker : speakers) files.emplace_back(speaker, path_of(config, speaker));
    return status_of_files(files);
}

std::vector<PreviewJob> PreviewCache::status_of_files(const std::vector<std::pair<std::string, fs::path>>& files) {
    std::vector<PreviewJob> out;
    out.reserve(files.size());
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [speaker, path] : files) {
            const std::string key = path.string();
            if (file_exists(key)) {
                out.push_back({speaker, "ready", std::nullopt});
                continue;
            }
            const auto it = jobs_.find(key);
            if (it == jobs_.end()) {
                out.push_back({speaker, "missing", std::nullopt});
                continue;
            }
            if (it->second.state == "ready") {
                // Made once, deleted from the disk since: it is missing now,
                // and it is made again.
                out.push_back({speaker, "missing", std::nullopt});
                const auto settings = job_settings_.find(key);
                if (settings != job_settings_.end() && is_current_locked(key)) {
                    queue_locked(settings->second, it->second.speaker, key);
                    queued = true;
                }
                continue;
            }
            out.push_back(it->second);
        }
    }
    if (queued) wake_.notify_all();
    return out;
}

std::optional<std::string> PreviewCache::read(const TtsSettings& config, const std::string& speaker) const {
    const fs::path path = path_of(config, speaker);
    std::ifstream in;
    {
        // Only the look and the open need the lock: an open file reads whole
        // even when a newer library deletes it meanwhile, and previews are
        // written by rename, never in place. Reading outside the lock keeps
        // the frequent status polls from queueing behind a large read.
        std::lock_guard lock(mutex_);
        if (!file_exists(path.string())) return std::nullopt;
        in.open(path, std::ios::binary);
    }
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    // Read whole in one go: the size first, then the bytes.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (!bytes.empty() && !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
    }
    return bytes;
}

bool PreviewCache::current(const TtsSettings& config, const std::string& speaker) const {
    const std::string key = path_of(config, speaker).string();
    std::lock_guard lock(mutex_);
    return is_current_locked(key);
}

void PreviewCache::retain(const std::vector<std::pair<TtsSettings, std::vector<std::string>>>& entries) {
    std::set<std::string> keys;
    for (const auto& [settings, speakers] : entries) {
        for (const std::string& speaker : speakers) keys.insert(path_of(settings, speaker).string());
    }
    std::lock_guard lock(mutex_);
    if (!allowed_ || *allowed_ != keys) {
        std::erase_if(jobs_, [&](const auto& job) { return !keys.contains(job.first); });
        std::erase_if(job_versions_, [&](const auto& version) { return !keys.contains(version.first); });
        std::erase_if(job_settings_, [&](const auto& settings) { return !keys.contains(settings.first); });
        allowed_ = keys;
    }
    fs::create_directories(directory);
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (!preview_file_name(name) || !fs::is_regular_file(fs::status(entry.path()))) continue;
        if (keys.contains((directory / (name.substr(0, 64) + ".wav")).string())) continue;
        fs::remove(entry.path());
    }
}

void PreviewCache::run() {
    try {
        for (;;) {
            Task task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) break;
                task = std::move(queue_.front());
                queue_.pop_front();
                const auto version = job_versions_.find(task.key);
                if (version == job_versions_.end() || version->second != task.generation) continue;  // stale
                jobs_[task.key] = {task.speaker, "generating", std::nullopt};
            }
            try {
                const PreviewAudio audio = synthesize_(*task.settings, task.speaker);
                const std::string wav = tts::shaping::wav_bytes(audio.samples, audio.sample_rate);
                const auto still_wanted = [&] {
                    const auto version = job_versions_.find(task.key);
                    return !stopping_ && version != job_versions_.end() && version->second == task.generation;
                };
                {
                    std::lock_guard lock(mutex_);
                    if (!still_wanted()) continue;
                }
                // The disk is slow next to the status polls: the file is
                // written and flushed without the lock, and only published
                // (renamed into place) under it, if it is still wanted then.
                fs::create_directories(directory);
                if (write_hook_) write_hook_(task.key);
                orvane::common::StagedFile file(task.key, wav);
                {
                    std::lock_guard lock(mutex_);
                    if (!still_wanted()) continue;
                    file.publish();
                    jobs_[task.key] = {task.speaker, "ready", std::nullopt};
                }
                file.sync_folder();
                const double seconds = static_cast<double>(audio.samples.size()) / audio.sample_rate;
                log_(fmt::format("TTS-Hörprobe ({}, {}) gespeichert: {:.1f} s Audio.", task.settings->ttsModel,
                                 task.speaker, seconds));
            } catch (const std::exception& e) {
                const std::string message = *e.what() ? std::string(e.what()) : kind_name(e);
                log_("TTS-Vorschau (" + task.speaker + ") fehlgeschlagen: " + message);
                std::lock_guard lock(mutex_);
                const auto version = job_versions_.find(task.key);
                if (!stopping_ && version != job_versions_.end() && version->second == task.generation) {
                    jobs_[task.key] = {task.speaker, "error", message};
                }
            }
        }
    } catch (const std::exception& e) {
        // Only the log routine failing while a failure is reported gets here;
        // a later prepare starts a new worker for what is still queued.
        spdlog::error("preview worker ended: {}", e.what());
    } catch (...) {
        spdlog::error("preview worker ended by an unknown error");
    }
    std::lock_guard lock(mutex_);
    worker_alive_ = false;
}

}  // namespace orvane::tts::frontend
