#pragma once
// Owner of the dialog's threads that outlive their starter: the stream reader
// a turn stopped but waited for only briefly, the background booking that
// runs on after hang-up, and the calendar synchronisations. Each body runs on
// its own named thread, every exception is caught and logged, and the voice
// bot's shutdown waits for them with a bound (`wait_idle`). Nothing here
// keeps the process alive at exit: the bookkeeping is shared with the
// threads, so an owner gone first leaves them nothing dangling.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace parvey {

class BackgroundThreads {
public:
    BackgroundThreads();
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    // Starts `body` on a new thread called `name` (at most 15 bytes shown).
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

}  // namespace parvey
