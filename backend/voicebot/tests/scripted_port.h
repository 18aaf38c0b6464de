#pragma once
// A call audio port that plays a script of frames: each with its level (a
// square wave of that amplitude has exactly that RMS) and whether the bot's
// audio is being sent while it is read.
#include "voicebot/call_audio_port.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace orvane::voicebot::testing {

// `samples` samples alternating +level/-level: RMS exactly `level`.
inline std::string level_frame(long level, std::size_t samples = 160) {
    std::vector<std::int16_t> s(samples);
    for (std::size_t i = 0; i < samples; ++i) s[i] = static_cast<std::int16_t>(i % 2 == 0 ? level : -level);
    std::string out(samples * 2, '\0');
    std::memcpy(out.data(), s.data(), out.size());
    return out;
}

class ScriptedPort : public CallAudioPort {
public:
    struct Frame {
        std::string pcm;
        bool tx = false;
    };

    explicit ScriptedPort(int rate = 8000, bool pcm16 = true) : rate_(rate), pcm16_(pcm16) {}

    void add(std::string pcm, bool tx = false) {
        std::lock_guard guard(lock_);
        script_.push_back({std::move(pcm), tx});
    }
    void add_levels(const std::vector<long>& levels, bool tx = false) {
        for (long l : levels) add(level_frame(l, static_cast<std::size_t>(rate_ / 50)), tx);
    }
    // Once the script is used up every read gives this (empty: nothing).
    void set_idle(std::string pcm) {
        std::lock_guard guard(lock_);
        idle_ = std::move(pcm);
    }
    void fail_reads_with(const std::string& text) {
        std::lock_guard guard(lock_);
        failure_ = text;
    }
    std::size_t left() const {
        std::lock_guard guard(lock_);
        return script_.size();
    }

    std::atomic<bool> is_answered{true};
    std::atomic<int> reads{0};
    std::atomic<int> discards{0};
    std::atomic<std::size_t> last_length{0};

    bool answered() const override { return is_answered.load(); }
    int receive_rate() const override { return rate_; }
    int transmit_rate() const override { return rate_; }
    bool has_pcm16_reader() const override { return pcm16_; }
    std::string read_pcm16(std::size_t samples) override { return next(samples); }
    std::string read_audio8(std::size_t length) override { return next(length); }
    bool is_transmitting_audio(double) const override {
        std::lock_guard guard(lock_);
        return current_tx_;
    }
    void discard_pcm16_out() override { ++discards; }

private:
    std::string next(std::size_t length) {
        std::lock_guard guard(lock_);
        ++reads;
        last_length = length;
        if (!failure_.empty()) throw std::runtime_error(failure_);
        if (script_.empty()) {
            current_tx_ = false;
            return idle_;
        }
        Frame f = std::move(script_.front());
        script_.pop_front();
        current_tx_ = f.tx;
        return std::move(f.pcm);
    }

    const int rate_;
    const bool pcm16_;
    mutable std::mutex lock_;
    std::deque<Frame> script_;
    std::string idle_;
    std::string failure_;
    bool current_tx_ = false;
};

}  // namespace orvane::voicebot::testing
