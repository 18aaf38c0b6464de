#pragma once
// The telephone codecs: G.711 A-law and µ-law (one byte per 8 kHz sample) and
// G.722 at 64 kbit/s (one byte per two 16 kHz samples), both from spandsp,
// and a stateful rate converter for 8 ↔ 16 kHz PCM16.
#include "telephony/pcm16.h"

#include <memory>
#include <optional>

namespace orvane::telephony {

Bytes alaw_from_pcm16(ByteView pcm16);
Bytes ulaw_from_pcm16(ByteView pcm16);
Bytes pcm16_from_alaw(ByteView alaw);
Bytes pcm16_from_ulaw(ByteView ulaw);
// Unsigned 8-bit audio (128 is zero) to PCM16: v becomes (v − 128) × 256.
Bytes pcm16_from_u8(ByteView pcm8);

// G.722 coder states carry over from frame to frame for the whole call.
class G722Encoder {
public:
    G722Encoder();
    ~G722Encoder();
    G722Encoder(const G722Encoder&) = delete;
    G722Encoder& operator=(const G722Encoder&) = delete;
    // 16 kHz samples in, one byte per two samples out; an odd count is
    // completed by repeating its last sample.
    Bytes encode(std::span<const std::int16_t> samples);

private:
    struct State;
    std::unique_ptr<State> state_;
};

class G722Decoder {
public:
    G722Decoder();
    ~G722Decoder();
    G722Decoder(const G722Decoder&) = delete;
    G722Decoder& operator=(const G722Decoder&) = delete;
    // G.722 bytes in, 16 kHz PCM16 out (two samples per byte).
    Bytes decode(ByteView g722);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Linear-interpolating rate converter of 16-bit mono audio whose state runs on
// from one call to the next, so a stream converts without seams at packet
// borders. From no state, n samples at 8 kHz give 2n − 1 at 16 kHz (the first
// output sample is the first input), later calls give 2n; 16 → 8 kHz keeps
// every second sample, n/2 of them.
struct RateConverterState {
    long long d = 0;
    int prev = 0;  // previous and current input sample, scaled to 32 bits
    int cur = 0;
};

struct RateConversion {
    Bytes pcm16;
    RateConverterState state;
};

RateConversion convert_rate(ByteView pcm16, int in_rate, int out_rate, const std::optional<RateConverterState>& state);

}  // namespace orvane::telephony
