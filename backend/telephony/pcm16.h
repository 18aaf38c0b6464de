#pragma once
// PCM16 as the telephone layer carries it: signed 16-bit little-endian mono.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::telephony {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Little-endian PCM16 bytes to samples; an odd trailing byte is ignored.
std::vector<std::int16_t> pcm16_samples(ByteView pcm);
// Samples to little-endian PCM16 bytes.
Bytes pcm16_bytes(std::span<const std::int16_t> samples);

}  // namespace orvane::telephony
