#pragma once
// Transmit frame buffer of one call: takes reply audio in pieces of any size
// and hands it to the transmit loop in frames of exactly 20 ms. A partial
// frame waits for more audio or for `flush`, which pads it with silence.
#include "telephony/pcm16.h"

#include <mutex>
#include <utility>

namespace orvane::telephony {

class Pcm16OutBuffer {
public:
    explicit Pcm16OutBuffer(int sample_rate);

    // Queues PCM16 bytes; an odd byte count is refused (std::invalid_argument)
    // and queues nothing.
    void write(ByteView pcm16);
    // Completes a trailing partial frame with zero bytes.
    void flush();
    // One frame and true when a whole frame was queued; otherwise the silence
    // frame and false. Never waits.
    std::pair<Bytes, bool> read_frame();
    // Drops everything queued, a partial frame included.
    void clear();
    // Seconds of audio queued.
    double pending_seconds() const;

    int rate() const { return rate_; }
    std::size_t samples_per_frame() const { return samples_per_frame_; }
    std::size_t frame_bytes() const { return frame_bytes_; }

private:
    std::size_t queued_locked() const { return buf_.size() - head_; }

    const int rate_;
    const std::size_t samples_per_frame_;
    const std::size_t frame_bytes_;
    const Bytes silence_pcm_;
    mutable std::mutex lock_;
    Bytes buf_;              // queued bytes start at head_
    std::size_t head_ = 0;
};

}  // namespace orvane::telephony
