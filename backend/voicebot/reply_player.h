#pragma once
// Speaks the parts of one reply strictly in the order they were put, one
// after another, on its own thread "voicebot-reply", so that the call thread
// can go on reading the language model and the feedback callables can add a
// bridge text while earlier speech is still being produced. The player knows
// nothing of audio: every part goes to the play callable, and the next part
// is taken once that call has returned.
//
// Calling order: construct; `put` from any thread; then `finish` (speak to
// the end) or `cancel` and `finish` (the caller cut in). The destructor
// cancels and finishes, so no player thread outlives its turn.
#include "voicebot/tts_engines.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane::voicebot {

class ReplyPlayer {
public:
    // A text, or a feed the call thread is still filling.
    using Part = TtsText;
    using Play = std::function<void(const Part&)>;

    static constexpr const char* kThreadName = "voicebot-reply";

    // Starts the player thread; a failure to start reaches the caller.
    explicit ReplyPlayer(Play play);
    ~ReplyPlayer();
    ReplyPlayer(const ReplyPlayer&) = delete;
    ReplyPlayer& operator=(const ReplyPlayer&) = delete;

    // Queues `source` behind every part put before; never waits. Ignored
    // once the player is cancelled.
    void put(Part source);
    // Drops every waiting part; later puts and still queued parts do
    // nothing. The part being played runs on until its play call returns.
    void cancel();
    // Queues the end marker once and waits, without a time limit, until the
    // player thread has ended. std::logic_error on the player thread itself.
    void finish();

    bool cancelled() const { return cancelled_.load(); }

private:
    // An empty optional is the end marker: no part can equal it.
    using Item = std::optional<Part>;

    void run();
    void push(Item item);

    const Play play_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
    std::mutex join_lock_;  // one joiner at a time
    std::thread thread_;
    std::thread::id thread_id_;  // set once, before any finish
};

}  // namespace orvane::voicebot
