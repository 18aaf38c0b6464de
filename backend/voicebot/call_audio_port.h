#pragma once
// What the call audio reader and the dialog need of one call's audio, in
// the call's own context rather than as attributes picked off the SIP call.
#include "telephony/sip_call.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvane::voicebot {

class CallAudioPort {
public:
    virtual ~CallAudioPort() = default;
    // The call is in the SIP library's answered state.
    virtual bool answered() const = 0;
    // The SIP library's name of the call's state ("ANSWERED", "ENDED", ...).
    virtual std::string state_name() const { return answered() ? "ANSWERED" : "ENDED"; }
    // Ends the call towards the PBX; nothing for a call without a SIP side.
    virtual void hang_up() {}
    // Receive and transmit PCM16 rates; 8000 for a call without PCM16 path.
    virtual int receive_rate() const = 0;
    virtual int transmit_rate() const = 0;
    // The call has the PCM16 receive path (`read_pcm16`).
    virtual bool has_pcm16_reader() const = 0;
    // `samples` PCM16 samples without waiting (silence where nothing came).
    virtual std::string read_pcm16(std::size_t samples) = 0;
    // The SIP library's own 8-bit read without waiting, for calls without the
    // PCM16 path; may return fewer bytes or none.
    virtual std::string read_audio8(std::size_t length) = 0;
    // Outgoing audio is queued or left no more than `tail_seconds` ago; false
    // without a PCM16 path.
    virtual bool is_transmitting_audio(double tail_seconds) const = 0;
    // Drops outgoing audio not yet sent (nothing without a PCM16 path).
    virtual void discard_pcm16_out() = 0;
    // The caller holds the call: the line is quiet by the caller's choice,
    // the bot's speech waits and nothing the caller sends is heard.
    virtual bool on_hold() const { return false; }

    // --- what speaking needs; a call without the PCM16 path has none of it ---
    // The call has the PCM16 transmit path (`write_pcm16`).
    virtual bool has_pcm16_writer() const { return false; }
    // Appends PCM16 at the transmit rate to the transmit buffer.
    virtual void write_pcm16(std::string_view pcm16) { (void)pcm16; }
    // The SIP library's own write, for calls without the PCM16 path.
    virtual void write_audio(std::string_view audio) { (void)audio; }
    // The call has a transmit buffer object (`_pcm16_audio.out_buffer`).
    virtual bool has_transmit_buffer() const { return false; }
    // Seconds queued in the transmit buffer; 0 without one.
    virtual double pending_out_seconds() const { return 0.0; }
    // Pads the transmit buffer's last partial frame with silence.
    virtual void flush_out() {}
    // The call can drop its whole receive playout buffer (`discard_pcm16`).
    virtual bool has_receive_discard() const { return false; }
    virtual void discard_pcm16() {}
};

// The port of a telephony call: its prepared media session when there is one.
class SipCallAudioPort final : public CallAudioPort {
public:
    explicit SipCallAudioPort(std::shared_ptr<telephony::SipCall> call) : call_(std::move(call)) {}

    bool answered() const override;
    std::string state_name() const override;
    void hang_up() override;
    int receive_rate() const override;
    int transmit_rate() const override;
    bool has_pcm16_reader() const override;
    std::string read_pcm16(std::size_t samples) override;
    std::string read_audio8(std::size_t length) override;
    bool is_transmitting_audio(double tail_seconds) const override;
    void discard_pcm16_out() override;
    bool on_hold() const override;
    bool has_pcm16_writer() const override;
    void write_pcm16(std::string_view pcm16) override;
    bool has_transmit_buffer() const override;
    double pending_out_seconds() const override;
    void flush_out() override;
    bool has_receive_discard() const override;
    void discard_pcm16() override;

    const std::shared_ptr<telephony::SipCall>& call() const { return call_; }

private:
    // The call's media session, once it has one. Cached, so that a frame
    // does not take the phone's lock, which the SIP thread needs.
    std::shared_ptr<telephony::SipAudio> session() const;

    std::shared_ptr<telephony::SipCall> call_;
    mutable std::mutex session_lock_;
    mutable std::shared_ptr<telephony::SipAudio> session_;
};

}  // namespace orvane::voicebot
