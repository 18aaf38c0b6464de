#pragma once
// A call audio port straight over a media session, for tests and benchmarks
// that run speaking on a real transmit buffer and RTP on loopback.
#include "voicebot/call_audio_port.h"

#include "telephony/sip_audio.h"

#include <atomic>
#include <functional>
#include <memory>

namespace orvane::voicebot::testing {

class SessionPort final : public CallAudioPort {
public:
    explicit SessionPort(std::shared_ptr<telephony::SipAudio> audio) : audio_(std::move(audio)) {}

    std::atomic<bool> is_answered{true};
    // Runs before every write of speech (benchmarks time the first one).
    std::function<void()> on_write;

    bool answered() const override { return is_answered.load(); }
    int receive_rate() const override { return audio_->rate(); }
    int transmit_rate() const override { return audio_->rate(); }
    bool has_pcm16_reader() const override { return true; }
    std::string read_pcm16(std::size_t samples) override {
        const telephony::Bytes b = audio_->buffer().read(samples, false);
        return std::string(b.begin(), b.end());
    }
    std::string read_audio8(std::size_t) override { return {}; }
    bool is_transmitting_audio(double tail) const override { return audio_->is_transmitting_audio(tail); }
    void discard_pcm16_out() override { audio_->out_buffer().clear(); }
    bool has_pcm16_writer() const override { return true; }
    void write_pcm16(std::string_view pcm) override {
        if (on_write) on_write();
        audio_->out_buffer().write(telephony::ByteView(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()));
    }
    bool has_transmit_buffer() const override { return true; }
    double pending_out_seconds() const override { return audio_->out_buffer().pending_seconds(); }
    void flush_out() override { audio_->out_buffer().flush(); }
    bool has_receive_discard() const override { return true; }
    void discard_pcm16() override { audio_->buffer().discard(); }

private:
    std::shared_ptr<telephony::SipAudio> audio_;
};

}  // namespace orvane::voicebot::testing
