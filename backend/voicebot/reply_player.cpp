/*
 * Hands queued parts one at a time to the play callable on a dedicated thread, and catches what it
 * throws so that one failed part does not stop the next. finish queues an empty item behind the
 * parts, and run ends when it reaches it. After a cancel, finish has only the part being played to
 * wait for.
 */
#include "voicebot/reply_player.h"

#include "voicebot/error_report.h"
#include "voicebot/stderr_logger.h"
#include "voicebot/thread_name.h"
#include "voicebot/throw_trace.h"

#include <algorithm>
#include <stdexcept>

namespace orvane::voicebot {

ReplyPlayer::ReplyPlayer(Play play) : play_(std::move(play)) {
    thread_ = std::thread([this] { run(); });
    thread_id_ = thread_.get_id();
}

ReplyPlayer::~ReplyPlayer() {
    cancel();
    try {
        finish();
    } catch (const std::exception& e) {
        // Only on the player's own thread, which no play callable does.
        logger()->error("Antwort-Wiedergabe nicht beendet: {}", e.what());
        if (thread_.joinable()) thread_.detach();
    }
}

void ReplyPlayer::push(Item item) {
    {
        std::lock_guard guard(lock_);
        items_.push_back(std::move(item));
    }
    changed_.notify_one();
}

void ReplyPlayer::put(Part source) {
    if (cancelled_.load()) return;
    push(Item(std::move(source)));
}

void ReplyPlayer::cancel() {
    // Set before the queue is emptied: a put that passed its check earlier can still push
    // afterwards, and run drops that part on seeing the flag.
    cancelled_.store(true);
    std::lock_guard guard(lock_);
    // An end marker queued by an earlier finish survives, so the thread
    // still ends.
    const bool had_marker = std::any_of(items_.begin(), items_.end(), [](const Item& i) { return !i.has_value(); });
    items_.clear();
    if (had_marker) items_.emplace_back();
}

void ReplyPlayer::finish() {
    if (std::this_thread::get_id() == thread_id_) {
        throw std::logic_error("Der Antwort-Player kann nicht auf sich selbst warten.");
    }
    bool expected = false;
    // Only the first caller queues the marker; later ones go straight to the join.
    if (finished_.compare_exchange_strong(expected, true)) push(Item());
    // Joining one std::thread from two threads at once is undefined. A second caller waits here,
    // then finds the thread no longer joinable.
    std::lock_guard guard(join_lock_);
    if (thread_.joinable()) thread_.join();
}

void ReplyPlayer::run() {
    name_current_thread(kThreadName);
    try {
        for (;;) {
            Item item;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [this] { return !items_.empty(); });
                item = std::move(items_.front());
                items_.pop_front();
            }
            // Tested before the cancelled flag: the other way round, a cancelled player would skip
            // its end marker and wait forever, and finish with it.
            if (!item) return;
            // A part that entered the queue while cancel drained it.
            if (cancelled_.load()) continue;
            ThrowTraceScope trace;
            try {
                play_(*item);
            } catch (const std::exception& e) {
                logger()->error("Antwort-Wiedergabe fehlgeschlagen: {}", e.what());
                log_throw_frames("Antwort-Wiedergabe fehlgeschlagen");
            } catch (...) {
                logger()->error("Antwort-Wiedergabe fehlgeschlagen");
                log_throw_frames("Antwort-Wiedergabe fehlgeschlagen");
            }
        }
    } catch (const std::exception& e) {
        logger()->error("Antwort-Player beendet: {}", e.what());
    } catch (...) {
        logger()->error("Antwort-Player beendet.");
    }
}

}  // namespace orvane::voicebot
