// How much bot audio is still queued on a call, the wait until it has
// played, and the drop of the caller audio heard meanwhile. Waits block on
// an event rather than sleeping, so a barge-in (or, without an interrupt
// event, a stop) wakes them at once; the other ends of a wait are noticed
// within one step.
#include "voicebot/voicebot_manager.h"

#include <algorithm>
#include <cmath>

namespace orvane::voicebot {
namespace {

constexpr double kWaitStep = 0.02;      // one transmit frame
constexpr double kPlayoutTail = 0.04;   // the last frames leaving the line
constexpr long kDiscardChunk = 8000;    // samples per read on the fallback path

}  // namespace

double VoiceBotManager::buffered_playback_seconds(VoiceBotCall& call) const {
    if (call.port->has_transmit_buffer()) return call.port->pending_out_seconds();
    const double left = call.playback_end.load() - monotonic_now();
    return left > 0.0 ? left : 0.0;
}

void VoiceBotManager::wait_for_playback(VoiceBotCall& call, const InterruptEvent* interrupt_event) {
    CallAudioPort& port = *call.port;
    const std::shared_ptr<RunSignal> stop = run_signal();
    const auto cancelled = [&] {
        return !port.answered() || stop->is_set() || (interrupt_event != nullptr && interrupt_event->is_set());
    };
    const auto step = [&](double seconds) {
        if (seconds <= 0) return;
        if (options_.playback_wait_step) {
            options_.playback_wait_step(seconds, interrupt_event, *stop);
        } else if (interrupt_event != nullptr) {
            interrupt_event->wait_for(std::chrono::duration<double>(seconds));
        } else {
            stop->wait_for(std::chrono::duration<double>(seconds));
        }
    };
    if (port.has_transmit_buffer()) {
        while (!cancelled()) {
            const double pending = port.pending_out_seconds();
            if (pending <= 0) break;
            step(std::min(pending, kWaitStep));
        }
        if (!cancelled()) step(kPlayoutTail);
        return;
    }
    const double deadline = call.playback_end.load() + kPlayoutTail;
    while (!cancelled()) {
        const double remaining = std::min(deadline - monotonic_now(), kWaitStep);
        if (remaining <= 0) break;
        step(remaining);
    }
}

void VoiceBotManager::discard_pending_audio(VoiceBotCall& call, double since) {
    CallAudioPort& port = *call.port;
    if (port.has_receive_discard()) {
        port.discard_pcm16();
        return;
    }
    const std::shared_ptr<RunSignal> stop = run_signal();
    const int rate = port.receive_rate();
    auto count = static_cast<long>(std::ceil((monotonic_now() - since) * rate));
    while (count > 0 && port.answered() && !stop->is_set()) {
        const long n = std::min(count, kDiscardChunk);
        // A short read is not read again: the count still drops by the step.
        if (port.has_pcm16_reader()) {
            port.read_pcm16(static_cast<std::size_t>(n));
        } else {
            port.read_audio8(static_cast<std::size_t>(n));
        }
        count -= n;
    }
}

}  // namespace orvane::voicebot
