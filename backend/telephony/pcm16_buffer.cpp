/*
 * Counts samples on an index line whose zero is the anchoring timestamp. A write turns the
 * packet's timestamp into an index and fills ring slots; a read empties the slots at the cursor
 * and moves it on. Both hold the same mutex, so they may run on different threads. The helpers
 * that clear or re-anchor take no lock themselves and rely on the caller holding it.
 */
#include "telephony/pcm16_buffer.h"

#include <algorithm>
#include <stdexcept>

namespace orvane::telephony {
namespace {

// Signed distance of two 32-bit RTP timestamps; survives the wrap at 2^32.
std::int64_t timestamp_distance(std::uint32_t timestamp, std::uint32_t origin) {
    // The unsigned subtraction wraps: origin 0xFFFFFFF0 and timestamp 0x10 give 32, and the two
    // swapped give 0xFFFFFFE0, which becomes -32.
    const std::uint32_t diff = timestamp - origin;
    return diff >= 0x80000000u ? static_cast<std::int64_t>(diff) - (std::int64_t{1} << 32)
                               : static_cast<std::int64_t>(diff);
}

}  // namespace

// scale_ is samples per RTP tick: 16000 Hz over a clock of 8000 gives 2, and a delay of 20 ms
// gives 320 samples.
Pcm16Buffer::Pcm16Buffer(int sample_rate, int clock_rate, int playout_delay_ms)
    : rate_(sample_rate),
      scale_(clock_rate > 0 ? sample_rate / clock_rate : 0),
      delay_(static_cast<int>(static_cast<std::int64_t>(sample_rate) * playout_delay_ms / 1000)) {
    if (sample_rate <= 0 || clock_rate <= 0 || scale_ < 1 || playout_delay_ms < 0) {
        throw std::invalid_argument("Pcm16Buffer: ungueltige Abtastrate, Taktrate oder Verzoegerung.");
    }
    ring_.assign(static_cast<std::size_t>(window()), 0);
    filled_.assign(static_cast<std::size_t>(window()), 0);
}

std::size_t Pcm16Buffer::slot(std::int64_t index) const {
    const std::int64_t w = window();
    // The % operator keeps the sign of the index, which is negative while the cursor starts at
    // -delay_. With w = 32000, index -320 maps to slot 31680.
    return static_cast<std::size_t>(((index % w) + w) % w);
}

void Pcm16Buffer::clear_slots() {
    // Old samples may stay in ring_, since only filled_ decides what is read. With held_ at 0 no
    // flag is set and the sweep can be skipped.
    if (held_ != 0) std::fill(filled_.begin(), filled_.end(), std::uint8_t{0});
    held_ = 0;
}

void Pcm16Buffer::anchor(std::uint32_t timestamp) {
    origin_ = timestamp;
    cursor_ = -delay_;
    latest_ = 0;
    clear_slots();
    out_of_window_ = 0;
    all_late_ = 0;
}

void Pcm16Buffer::write(std::uint32_t timestamp, ByteView pcm) {
    if (pcm.size() % 2 != 0) {
        throw std::invalid_argument("PCM16-Empfangsdaten muessen eine gerade Byteanzahl haben.");
    }
    const std::vector<std::int16_t> samples = pcm16_samples(pcm);
    const auto n = static_cast<std::int64_t>(samples.size());

    std::lock_guard guard(lock_);
    if (!origin_) {
        origin_ = timestamp;
        cursor_ = -delay_;
    }
    std::int64_t offset = timestamp_distance(timestamp, *origin_) * scale_;
    const bool out_of_window = (offset > cursor_ ? offset - cursor_ : cursor_ - offset) > window();
    // Late: inside the window, yet every sample's position has been read.
    const bool all_late = !out_of_window && n > 0 && offset + n <= cursor_;
    if (out_of_window) {
        all_late_ = 0;
        // Four strays are dropped; the fifth becomes the new origin and its samples are stored
        // from index 0. A late packet or one that fits breaks the run.
        if (++out_of_window_ < kResyncRun) return;
        anchor(timestamp);
        offset = 0;
    } else if (all_late) {
        out_of_window_ = 0;
        if (++all_late_ < kResyncRun) return;
        anchor(timestamp);
        offset = 0;
    } else {
        out_of_window_ = 0;
        if (n > 0) all_late_ = 0;
    }
    latest_ = std::max(latest_, offset + n);
    // Cuts off what was already read: offset 100, 160 samples and cursor 180 store indexes 180 to
    // 259. An older index would land in the slot of one a whole window later.
    const std::int64_t first = std::max(offset, cursor_);
    const std::int64_t end = std::min(offset + n, cursor_ + window());
    for (std::int64_t index = first; index < end; ++index) {
        const std::size_t s = slot(index);
        ring_[s] = samples[static_cast<std::size_t>(index - offset)];
        // A duplicate packet overwrites its samples but is counted once, so held_ equals the
        // number of set flags.
        if (!filled_[s]) {
            filled_[s] = 1;
            ++held_;
        }
    }
}

Bytes Pcm16Buffer::read(std::size_t length, bool blocking) {
    if (blocking) {
        throw std::invalid_argument("PCM16-SIP-Aufnahme muss nichtblockierend gelesen werden.");
    }
    std::vector<std::int16_t> out(length, 0);
    std::lock_guard guard(lock_);
    if (!origin_) return pcm16_bytes(out);
    for (std::size_t k = 0; k < length; ++k) {
        const std::size_t s = slot(cursor_ + static_cast<std::int64_t>(k));
        if (filled_[s]) {
            out[k] = ring_[s];
            filled_[s] = 0;
            --held_;
        }
    }
    // Moves on by the full length even over gaps, so lost audio costs its own time and later
    // samples keep their place.
    cursor_ += static_cast<std::int64_t>(length);
    return pcm16_bytes(out);
}

void Pcm16Buffer::discard() {
    std::lock_guard guard(lock_);
    clear_slots();
    out_of_window_ = 0;
    all_late_ = 0;
    // The origin stays, so timestamps keep their indexes: latest_ 1600 with a delay of 320 puts
    // the cursor at 1280.
    if (origin_) cursor_ = latest_ - delay_;
}

std::optional<std::uint32_t> Pcm16Buffer::origin() const {
    std::lock_guard guard(lock_);
    return origin_;
}

std::int64_t Pcm16Buffer::cursor() const {
    std::lock_guard guard(lock_);
    return cursor_;
}

std::int64_t Pcm16Buffer::latest() const {
    std::lock_guard guard(lock_);
    return latest_;
}

std::size_t Pcm16Buffer::held_samples() const {
    std::lock_guard guard(lock_);
    return held_;
}

}  // namespace orvane::telephony
