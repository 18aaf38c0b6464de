/*
 * Queues bytes in one vector with a read offset: writing and flushing append at the end, reading a
 * frame advances the offset. One mutex covers the queue, so the producer and the transmit loop may
 * run on different threads.
 */
#include "telephony/pcm16_out_buffer.h"

#include <stdexcept>

namespace orvane::telephony {

// Fifty frames make a second: 8000 Hz gives 160 samples or 320 bytes a frame. A rate below 50 Hz
// rounds to no samples and is refused.
Pcm16OutBuffer::Pcm16OutBuffer(int sample_rate)
    : rate_(sample_rate),
      samples_per_frame_(sample_rate > 0 ? static_cast<std::size_t>(sample_rate / 50) : 0),
      frame_bytes_(2 * samples_per_frame_),
      silence_pcm_(frame_bytes_, 0) {
    if (samples_per_frame_ == 0) throw std::invalid_argument("Pcm16OutBuffer: ungueltige Abtastrate.");
}

void Pcm16OutBuffer::write(ByteView pcm16) {
    if (pcm16.empty()) return;
    if (pcm16.size() % 2 != 0) {
        throw std::invalid_argument("PCM16-Ausgabedaten muessen eine gerade Byteanzahl haben.");
    }
    std::lock_guard guard(lock_);
    buf_.insert(buf_.end(), pcm16.begin(), pcm16.end());
}

void Pcm16OutBuffer::flush() {
    std::lock_guard guard(lock_);
    // With frames of 320 bytes, a remainder of 100 gets 220 zeros. Whole frames get none, so a
    // second flush adds nothing.
    const std::size_t r = queued_locked() % frame_bytes_;
    if (r != 0) buf_.insert(buf_.end(), frame_bytes_ - r, std::uint8_t{0});
}

std::pair<Bytes, bool> Pcm16OutBuffer::read_frame() {
    std::lock_guard guard(lock_);
    if (queued_locked() < frame_bytes_) return {silence_pcm_, false};
    const auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(head_);
    Bytes frame(begin, begin + static_cast<std::ptrdiff_t>(frame_bytes_));
    head_ += frame_bytes_;
    // Compact once the consumed head outweighs what is left, so a long reply
    // costs one copy per frame plus an amortised shift, not a shift per frame.
    if (head_ == buf_.size()) {
        buf_.clear();
        head_ = 0;
    } else if (head_ >= 64 * frame_bytes_ && head_ * 2 >= buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return {std::move(frame), true};
}

void Pcm16OutBuffer::clear() {
    std::lock_guard guard(lock_);
    buf_.clear();
    head_ = 0;
}

double Pcm16OutBuffer::pending_seconds() const {
    std::lock_guard guard(lock_);
    // Two bytes make a sample: 3200 bytes at 8000 Hz are 0.2 s.
    return static_cast<double>(queued_locked()) / (2.0 * rate_);
}

}  // namespace orvane::telephony
