/*
 * Adapts a SIP call to the port that the reader and the dialog use. State and hang-up go straight
 * to the call, while audio passes through the media session that session() looks up and keeps.
 * Until there is a session, queries answer with fallback values, reads come back empty, the
 * discards and the flush do nothing, and write_pcm16 throws.
 */
#include "voicebot/call_audio_port.h"

#include <stdexcept>

namespace orvane::voicebot {

std::shared_ptr<telephony::SipAudio> SipCallAudioPort::session() const {
    std::lock_guard guard(session_lock_);
    // An empty result is not kept, so the call is asked again until a session exists; from then on
    // the cached one stays for the port's lifetime. The has_ queries can thus turn from false to
    // true but not back, and a read after a positive check finds its session.
    if (!session_) session_ = call_->audio();
    return session_;
}

bool SipCallAudioPort::answered() const { return call_->state() == telephony::CallState::ANSWERED; }

std::string SipCallAudioPort::state_name() const { return std::string(telephony::call_state_name(call_->state())); }

void SipCallAudioPort::hang_up() { call_->hangup(); }

int SipCallAudioPort::receive_rate() const {
    const auto audio = session();
    return audio ? audio->rate() : 8000;
}

// One session rate serves both directions.
int SipCallAudioPort::transmit_rate() const { return receive_rate(); }

bool SipCallAudioPort::has_pcm16_reader() const { return session() != nullptr; }

std::string SipCallAudioPort::read_pcm16(std::size_t samples) {
    const auto audio = session();
    if (!audio) return {};
    const telephony::Bytes frame = audio->buffer().read(samples, false);
    // PCM16 has two bytes per sample: 160 samples make a 320-byte string.
    return std::string(frame.begin(), frame.end());
}

// Every answered telephony call carries a media session, so this path only
// serves a call that was never prepared: it has no 8-bit receive queue and
// reads nothing.
std::string SipCallAudioPort::read_audio8(std::size_t) { return {}; }

bool SipCallAudioPort::is_transmitting_audio(double tail_seconds) const {
    const auto audio = session();
    return audio && audio->is_transmitting_audio(tail_seconds);
}

void SipCallAudioPort::discard_pcm16_out() {
    if (const auto audio = session()) audio->out_buffer().clear();
}

bool SipCallAudioPort::on_hold() const {
    const auto audio = session();
    return audio && audio->held();
}

// A telephony call has the whole PCM16 path exactly when it has its session.
bool SipCallAudioPort::has_pcm16_writer() const { return session() != nullptr; }

void SipCallAudioPort::write_pcm16(std::string_view pcm16) {
    const auto audio = session();
    // Throws instead of silently losing speech, so callers check has_pcm16_writer first.
    if (!audio) throw std::logic_error("Anruf ohne PCM16-Sendeweg.");
    audio->out_buffer().write(telephony::ByteView(reinterpret_cast<const std::uint8_t*>(pcm16.data()), pcm16.size()));
}

bool SipCallAudioPort::has_transmit_buffer() const { return session() != nullptr; }

double SipCallAudioPort::pending_out_seconds() const {
    const auto audio = session();
    return audio ? audio->out_buffer().pending_seconds() : 0.0;
}

void SipCallAudioPort::flush_out() {
    if (const auto audio = session()) audio->out_buffer().flush();
}

bool SipCallAudioPort::has_receive_discard() const { return session() != nullptr; }

void SipCallAudioPort::discard_pcm16() {
    // buffer() is the receive side; discard_pcm16_out clears the transmit side, out_buffer().
    if (const auto audio = session()) audio->buffer().discard();
}

}  // namespace orvane::voicebot
