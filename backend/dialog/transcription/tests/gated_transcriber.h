#pragma once
// Stand-ins for the recogniser and the owner's callables. Every recognition
// call waits at a gate until the test answers it, so each interleaving of
// caller and worker is forced rather than timed. Waits are bounded only to
// fail a broken test instead of hanging it.
#include "dialog/transcription/stderr_logger.h"
#include "dialog/transcription/transcription_callbacks.h"
#include "dialog/threads/background_threads.h"

#include <pthread.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::dialog::transcription::test {

inline constexpr auto kBound = std::chrono::seconds(10);

class GatedTranscriber {
public:
    struct Call {
        std::string audio;
        std::string full_thread_name;  // as the log context sees it
        std::string os_thread_name;    // as Linux keeps it
    };

    TranscribeFn fn() {
        return [impl = impl_](const std::string& audio) { return impl->transcribe(audio); };
    }

    // Answers the oldest call not answered yet, also one still to come.
    void answer(std::string text) { impl_->push({std::move(text), false}); }
    void fail(std::string message) { impl_->push({std::move(message), true}); }
    // Opens the gate for good: every waiting and later call returns "".
    void open() {
        std::lock_guard guard(impl_->mutex);
        impl_->open = true;
        impl_->changed.notify_all();
    }

    // True once `n` calls have reached the gate.
    bool wait_calls(std::size_t n) {
        std::unique_lock guard(impl_->mutex);
        return impl_->changed.wait_for(guard, kBound, [&] { return impl_->calls.size() >= n; });
    }
    // True once `n` calls have been answered.
    bool wait_returned(std::size_t n) {
        std::unique_lock guard(impl_->mutex);
        return impl_->changed.wait_for(guard, kBound, [&] { return impl_->returned >= n; });
    }
    std::vector<Call> calls() {
        std::lock_guard guard(impl_->mutex);
        return impl_->calls;
    }

private:
    struct Reply {
        std::string text;
        bool error;
    };
    struct Impl {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::size_t, Reply> replies;  // by call number
        std::size_t next_answer = 0;
        std::vector<Call> calls;
        std::size_t returned = 0;
        bool open = false;

        void push(Reply r) {
            std::lock_guard guard(mutex);
            replies.emplace(next_answer++, std::move(r));
            changed.notify_all();
        }

        std::string transcribe(const std::string& audio) {
            char os_name[16] = {};
            pthread_getname_np(pthread_self(), os_name, sizeof os_name);
            std::unique_lock guard(mutex);
            const std::size_t number = calls.size();
            calls.push_back({audio, dialog::threads::current_thread_name(), os_name});
            changed.notify_all();
            if (!changed.wait_for(guard, kBound, [&] { return open || replies.count(number) > 0; }))
                throw std::logic_error("the test never answered the transcription");
            const auto it = replies.find(number);
            const Reply r = it == replies.end() ? Reply{"", false} : it->second;
            ++returned;
            changed.notify_all();
            if (r.error) throw std::runtime_error(r.text);
            return r.text;
        }
    };
    std::shared_ptr<Impl> impl_ = std::make_shared<Impl>();
};

// Polls `condition` until it holds, at most `kBound`.
template <class Condition>
bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the owner's publish and report_error callables received.
class Received {
public:
    PublishFn publish() {
        return [this](const std::string& text) {
            std::lock_guard guard(mutex_);
            texts_.push_back(text);
        };
    }
    ReportErrorFn report() {
        return [this](std::exception_ptr error) {
            std::lock_guard guard(mutex_);
            errors_.push_back(describe_error(error));
        };
    }
    std::vector<std::string> texts() {
        std::lock_guard guard(mutex_);
        return texts_;
    }
    std::vector<std::string> errors() {
        std::lock_guard guard(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::string> errors_;
};

// Collects the "snippor" logger's lines while it lives.
class TranscriptionLog {
public:
    TranscriptionLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_formatter(line_formatter());
        logger()->sinks().push_back(sink_);
    }
    ~TranscriptionLog() {
        auto& sinks = logger()->sinks();
        std::erase(sinks, sink_);
    }
    std::string text() {
        // Read after the writing thread was awaited (or on that thread).
        logger()->flush();
        return out_.str();
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace orvane::dialog::transcription::test
