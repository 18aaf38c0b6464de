#pragma once
// A stand-in engine that produces audio at a set real-time factor: chunk k
// of `chunk_seconds` is emitted once k + 1 chunks' worth of
// `chunk_seconds × rtf` has passed since the stream began (rtf 0: at once).
// The audio is a square wave, so it is never mistaken for silence.
#include "voicebot/speech_engine.h"

#include "tts/shaping/audio_stream_cancelled.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::voicebot::testing {

inline std::string square_pcm16(std::size_t samples, std::int16_t level = 6000) {
    std::vector<std::int16_t> s(samples);
    for (std::size_t i = 0; i < samples; ++i) s[i] = (i / 10) % 2 == 0 ? level : static_cast<std::int16_t>(-level);
    std::string out(samples * 2, '\0');
    std::memcpy(out.data(), s.data(), out.size());
    return out;
}

class PacedEngine final : public SpeechEngine {
public:
    PacedEngine(double rtf, double chunk_seconds, int chunks, bool low_latency_engine = true)
        : rtf_(rtf), chunk_seconds_(chunk_seconds), chunks_(chunks), low_latency_(low_latency_engine) {}

    // Runs right after every emit returned, with the chunk's index.
    std::function<void(int)> after_emit;
    // How long each emit took, in seconds; read once the streams are done.
    std::vector<double> emit_seconds;

    bool low_latency() const override { return low_latency_; }
    tts::shaping::PcmBytes synthesize(const std::string&, int target_rate, const CancelTest& cancelled) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(rtf_ * chunk_seconds_ * chunks_));
        if (cancelled && cancelled()) throw tts::shaping::AudioStreamCancelled();
        return square_pcm16(static_cast<std::size_t>(chunk_seconds_ * target_rate) * static_cast<std::size_t>(chunks_));
    }
    void stream(const TtsText&, const tts::shaping::PcmSink& emit, const CancelTest& cancelled, int target_rate) override {
        const std::string chunk = square_pcm16(static_cast<std::size_t>(chunk_seconds_ * target_rate));
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < chunks_; ++k) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(rtf_ * chunk_seconds_ * (k + 1))));
            if (cancelled && cancelled()) throw tts::shaping::AudioStreamCancelled();
            const auto before = std::chrono::steady_clock::now();
            emit(chunk);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
            {
                std::lock_guard guard(lock_);
                emit_seconds.push_back(took);
            }
            if (after_emit) after_emit(k);
        }
    }

private:
    const double rtf_;
    const double chunk_seconds_;
    const int chunks_;
    const bool low_latency_;
    std::mutex lock_;  // emit_seconds, when several calls stream at once
};

}  // namespace orvane::voicebot::testing
