#include "tts/qwen/task_worker.h"

#include <pthread.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

namespace orvane::tts::qwen {

TaskWorker::TaskWorker(std::string name) : name_(std::move(name)) { add_threads(1); }

void TaskWorker::add_threads(int count) {
    const std::lock_guard lock(mutex_);
    if (stopping_) throw std::logic_error(name_ + ": nimmt keine Aufgaben mehr an.");
    for (int i = 0; i < count; ++i) {
        threads_.emplace_back([this] { loop(); });
        ids_.push_back(threads_.back().get_id());
    }
}

bool TaskWorker::on_worker_thread() const {
    const auto self = std::this_thread::get_id();
    const std::lock_guard lock(mutex_);
    return std::find(ids_.begin(), ids_.end(), self) != ids_.end();
}

TaskWorker::~TaskWorker() {
    try {
        shutdown();
    } catch (const std::exception& e) {
        // Only reachable when the last owner lets go on the worker itself:
        // the thread finishes its queue and ends on its own.
        spdlog::error("{}: {}", name_, e.what());
        for (auto& t : threads_) {
            if (t.joinable()) t.detach();
        }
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
    // No thread is added once stopping_ is set, so the list stays as it is.
    if (std::none_of(threads_.begin(), threads_.end(), [](const std::thread& t) { return t.joinable(); })) return;
    if (on_worker_thread()) throw std::logic_error(name_ + ": kann sich nicht selbst beenden und abwarten.");
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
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

}  // namespace orvane::tts::qwen
