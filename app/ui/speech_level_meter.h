#pragma once
// The RMS level of recorded speech, worked out as the voice bot does: over
// windows of 320 samples (20 ms at 16 kHz), around the window's mean, so
// that a constant offset counts as silence.
#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace orvane::app::ui {

class SpeechLevelMeter {
public:
    static constexpr int kWindowBytes = 640;

    // Takes 16-bit signed little-endian mono PCM in chunks of any size; the
    // level of the last complete window, or nothing when none completed.
    std::optional<int> add(QByteArrayView bytes);
    // Bytes kept for the next call (always less than one window).
    qsizetype buffered() const { return buffer_.size(); }

private:
    QByteArray buffer_;
};

}  // namespace orvane::app::ui
