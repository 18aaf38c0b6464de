/*
 * Shifts bytes by hand in both directions, so the result does not depend on the byte order of the
 * machine.
 */
#include "telephony/pcm16.h"

namespace orvane::telephony {

std::vector<std::int16_t> pcm16_samples(ByteView pcm) {
    std::vector<std::int16_t> out(pcm.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i]) |
                                           static_cast<std::uint16_t>(pcm[2 * i + 1]) << 8);
    }
    return out;
}

Bytes pcm16_bytes(std::span<const std::int16_t> samples) {
    Bytes out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Through the unsigned type the shift carries no sign bits: -2 becomes 0xFFFE and is
        // stored as FE FF.
        const auto u = static_cast<std::uint16_t>(samples[i]);
        out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return out;
}

}  // namespace orvane::telephony
