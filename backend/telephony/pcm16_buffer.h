#pragma once
// Receive playout buffer of one call: every received sample is placed at the
// position its packet's RTP timestamp gives it, and the reader runs a fixed
// playout delay behind, getting zeros where nothing arrived. Packets that land
// far from the read position re-anchor the buffer after five in a row, and so
// do five in a row whose samples have all been read already (a sender that
// stepped its timestamps back a little would otherwise stay behind the cursor,
// and silent, for the rest of the call).
#include "telephony/pcm16.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane::telephony {

class Pcm16Buffer {
public:
    // sample_rate: PCM rate in Hz; clock_rate: the RTP clock (8000 for the
    // three telephone codecs, G.722 included); playout_delay_ms: how far the
    // reader stays behind the first packet.
    explicit Pcm16Buffer(int sample_rate, int clock_rate = 8000, int playout_delay_ms = 0);

    // Places one packet's PCM16 at its timestamp. An odd byte count is refused
    // with std::invalid_argument and changes nothing.
    void write(std::uint32_t timestamp, ByteView pcm);
    // Exactly `length` samples (2 × length bytes), zeros where nothing
    // arrived; never waits. A blocking read is refused (std::invalid_argument).
    Bytes read(std::size_t length = 160, bool blocking = false);
    // Drops everything not yet read; reading resumes at the newest received
    // audio less the playout delay.
    void discard();

    int rate() const { return rate_; }
    int scale() const { return scale_; }
    int delay_samples() const { return delay_; }

    // Read-only views for diagnostics and tests.
    std::optional<std::uint32_t> origin() const;
    std::int64_t cursor() const;
    std::int64_t latest() const;
    std::size_t held_samples() const;

private:
    static constexpr int kResyncRun = 5;  // packets in a row before re-anchoring

    std::int64_t window() const { return 4 * static_cast<std::int64_t>(rate_); }
    std::size_t slot(std::int64_t index) const;
    void clear_slots();
    void anchor(std::uint32_t timestamp);

    const int rate_;
    const int scale_;
    mutable std::mutex lock_;
    std::optional<std::uint32_t> origin_;
    std::int64_t cursor_ = 0;
    std::int64_t latest_ = 0;
    const int delay_;
    // A ring of 4 s of slots; a slot holds the sample of the one index in
    // [cursor, cursor + window) that maps onto it, when `filled_` says so.
    std::vector<std::int16_t> ring_;
    std::vector<std::uint8_t> filled_;
    std::size_t held_ = 0;
    int out_of_window_ = 0;
    int all_late_ = 0;
};

}  // namespace orvane::telephony
