#include "dialog/parvey/background_threads.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace parvey {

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
        std::thread([shared = shared_, name, body = std::move(body)] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            try {
                body();
            } catch (const std::exception& e) {
                spdlog::error("Thread {} beendet mit Fehler: {}", name, e.what());
            } catch (...) {
                spdlog::error("Thread {} beendet mit unbekanntem Fehler", name);
            }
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

}  // namespace parvey
