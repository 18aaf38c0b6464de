#pragma once
// Owner of the dialog's threads that outlive their starter: the stream reader
// a turn stopped but waited for only briefly, the calendar synchronisations
// and the transcription workers, whose recognition call cannot be
// cancelled. Each body runs on its own named thread, every exception is
// caught and logged, and the voice bot's shutdown waits for them with a
// bound (`wait_idle`). Nothing here keeps the
// process alive at exit: the bookkeeping is shared with the threads, so an
// owner gone first leaves them nothing dangling.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orvane::dialog::threads {

class BackgroundThreads {
public:
    BackgroundThreads();
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    // Starts `body` on a new thread called `name`. Linux shows only the first
    // 15 bytes of a thread name; the full name stays available to the body's
    // log lines through `current_thread_name`.
    void start(const std::string& name, std::function<void()> body);

    // Waits until no started body runs any more, at most `limit`; true when idle.
    bool wait_idle(std::chrono::milliseconds limit) const;

    std::size_t running() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The threads of every call's dialog; the voice bot waits for them on shutdown.
BackgroundThreads& dialog_threads();

// The full name `BackgroundThreads::start` gave the calling thread, else the
// name the operating system keeps for it.
std::string current_thread_name();

}  // namespace orvane::dialog::threads
