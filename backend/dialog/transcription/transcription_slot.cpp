/*
 * Hands out one slot by ticket: holder_ is 0 while it is free, and the mutex guards each change.
 */
#include "dialog/transcription/transcription_slot.h"

#include "dialog/transcription/stderr_logger.h"

namespace orvane::dialog::transcription {

TranscriptionSlot::TranscriptionSlot(TranscriptionSlotOptions options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = steady_seconds;
}

TranscriptionSlot::Ticket TranscriptionSlot::try_acquire() {
    const double now = options_.clock();
    std::lock_guard guard(mutex_);
    if (holder_ != 0) {
        const double held = now - taken_at_;
        // With the default 60 s limit, 59.9 s refuses the caller and 60.0 s hands the slot over.
        if (held * 1000.0 < static_cast<double>(options_.hold_limit.count())) return 0;
        logger()->warn("Laufende Transkription seit {:.0f} s ohne Ergebnis; ihr Platz wird freigegeben", held);
    }
    // Tickets count up from 1, so 0 can mean free and an overtaken worker's ticket no longer
    // matches.
    holder_ = ++last_ticket_;
    taken_at_ = now;
    return holder_;
}

void TranscriptionSlot::release(Ticket ticket) {
    std::lock_guard guard(mutex_);
    if (ticket != 0 && ticket == holder_) holder_ = 0;
}

bool TranscriptionSlot::is_free() const {
    std::lock_guard guard(mutex_);
    return holder_ == 0;
}

}  // namespace orvane::dialog::transcription
