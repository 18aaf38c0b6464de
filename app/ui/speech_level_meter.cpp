/*
 * Gathers chunks in a buffer, works out a level for every complete window in it and keeps the
 * unfinished rest for the next call, so chunk borders may fall inside a sample.
 */
#include "ui/speech_level_meter.h"

#include <cmath>
#include <cstdint>

namespace orvane::app::ui {
namespace {

constexpr int kSamples = SpeechLevelMeter::kWindowBytes / 2;

int windowLevel(const char* bytes) {
    std::int64_t sum = 0;
    std::int64_t squares = 0;
    for (int i = 0; i < kSamples; ++i) {
        const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
        const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        sum += sample;
        squares += static_cast<std::int64_t>(sample) * sample;
    }
    // The mean rounded down, also for negative sums.
    std::int64_t mean = sum / kSamples;
    // Integer division cuts toward zero: a sum of -1 gives mean 0 and remainder -1, so one step
    // down makes it -1.
    if (sum % kSamples != 0 && sum < 0) --mean;
    double variance = static_cast<double>(squares - 2 * mean * sum) / kSamples + static_cast<double>(mean * mean);
    // Rounding in the double arithmetic could leave a value just below zero, whose root would be
    // NaN.
    if (variance < 0) variance = 0;
    return static_cast<int>(std::floor(std::sqrt(variance)));
}

}  // namespace

std::optional<int> SpeechLevelMeter::add(QByteArrayView bytes) {
    buffer_.append(bytes);
    std::optional<int> level;
    qsizetype offset = 0;
    while (buffer_.size() - offset >= kWindowBytes) {
        level = windowLevel(buffer_.constData() + offset);
        offset += kWindowBytes;
    }
    buffer_.remove(0, offset);
    return level;
}

}  // namespace orvane::app::ui
