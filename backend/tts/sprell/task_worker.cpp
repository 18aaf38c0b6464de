#include "tts/sprell/task_worker.h"

#include <pthread.h>

#include <spdlog/spdlog.h>
#include <stdexcept>

namespace sprell {

TaskWorker::TaskWorker(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] { loop(); });
    id_ = thread_.get_id();
}

TaskWorker::~TaskWorker() {
    try {
        shutdown();
    } catch (const std::exception& e) {
        // Only reachable when the last owner lets go on the worker itself:
        // the thread finishes its queue and ends on its own.
        spdlog::error("{}: {}", name_, e.what());
        if (thread_.joinable()) thread_.detach();
    }
}

void TaskWorker::enqueue(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_) throw std::logic_error(name_ + ": nimmt keine Aufgaben mehr an.");
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void TaskWorker::shutdown() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (!thread_.joinable()) return;
    if (on_worker_thread()) throw std::logic_error(name_ + ": kann sich nicht selbst beenden und abwarten.");
    thread_.join();
}

void TaskWorker::loop() {
    const std::string short_name = name_.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), short_name.c_str());
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and every queued task has run
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            job();  // a packaged task keeps its own exception; this is the last net
        } catch (const std::exception& e) {
            spdlog::error("{}: Aufgabe scheiterte: {}", name_, e.what());
        } catch (...) {
            spdlog::error("{}: Aufgabe scheiterte.", name_);
        }
    }
}

}  // namespace sprell
