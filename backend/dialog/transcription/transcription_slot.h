#pragma once
// The one slot of the whole backend for running transcriptions. It is taken
// by the thread that starts a worker and given back by the worker itself, so
// any thread may give it back (a counting semaphore of one, not a lock owned
// by its taker). Each taking gets a ticket, and only that ticket gives it
// back, exactly once.
//
// A recognition call cannot be cancelled, so a hung one would keep running
// transcriptions stopped in the whole backend for good. A slot held longer
// than `hold_limit` is therefore taken over by the next taker, with a log
// line; the hung worker's late give-back then has no effect.
#include "dialog/transcription/transcription_callbacks.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orvane::dialog::transcription {

struct TranscriptionSlotOptions {
    std::chrono::milliseconds hold_limit{std::chrono::seconds(60)};
    MonotonicClock clock;  // the steady clock when empty
};

class TranscriptionSlot {
public:
    using Ticket = std::uint64_t;  // 0: not taken

    explicit TranscriptionSlot(TranscriptionSlotOptions options = {});

    // Takes the slot when it is free (or held past the limit); never waits.
    Ticket try_acquire();
    // Gives back the taking of `ticket`, from any thread; no effect once the
    // slot was taken over or given back.
    void release(Ticket ticket);
    bool is_free() const;

private:
    mutable std::mutex mutex_;
    TranscriptionSlotOptions options_;
    Ticket holder_ = 0;
    Ticket last_ticket_ = 0;
    double taken_at_ = 0.0;
};

// One successful `try_acquire`, given back exactly once: by `release` or,
// on any other way out, by the destructor.
class SlotLease {
public:
    SlotLease(std::shared_ptr<TranscriptionSlot> slot, TranscriptionSlot::Ticket ticket) noexcept
        : slot_(std::move(slot)), ticket_(ticket) {}
    ~SlotLease() { release(); }
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;

    void release() {
        std::lock_guard guard(mutex_);
        if (ticket_ == 0) return;
        slot_->release(ticket_);
        ticket_ = 0;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<TranscriptionSlot> slot_;
    TranscriptionSlot::Ticket ticket_;
};

}  // namespace orvane::dialog::transcription
