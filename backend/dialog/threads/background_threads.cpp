#include "dialog/threads/background_threads.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane::dialog::threads {
namespace {

thread_local std::string full_thread_name;

}  // namespace

struct BackgroundThreads::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::size_t running = 0;
};

BackgroundThreads::BackgroundThreads() : shared_(std::make_shared<Shared>()) {}

BackgroundThreads::~BackgroundThreads() = default;

void BackgroundThreads::start(const std::string& name, std::function<void()> body) {
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->running;
    }
    try {
        std::thread([shared = shared_, name, body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            full_thread_name = name;
            try {
                body();
            } catch (const std::exception& e) {
                spdlog::error("Thread {} beendet mit Fehler: {}", name, e.what());
            } catch (...) {
                spdlog::error("Thread {} beendet mit unbekanntem Fehler", name);
            }
            // What the body holds (a transcription slot, a share of the
            // calendar) is given back before the owner may see the thread end.
            body = nullptr;
            std::lock_guard lock(shared->mutex);
            if (--shared->running == 0) shared->idle.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(shared_->mutex);
        --shared_->running;
        throw;
    }
}

bool BackgroundThreads::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, limit, [&] { return shared_->running == 0; });
}

std::size_t BackgroundThreads::running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

BackgroundThreads& dialog_threads() {
    static BackgroundThreads* threads = new BackgroundThreads();  // never destroyed: threads may outlive main
    return *threads;
}

std::string current_thread_name() {
    if (!full_thread_name.empty()) return full_thread_name;
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

}  // namespace orvane::dialog::threads
