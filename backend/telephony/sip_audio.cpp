/*
 * Runs the RTP audio of one call on the threads of its client. A datagram passes the sender check
 * in receive(), is decoded in parse(), resampled if its rate differs from the session's, and
 * stored by timestamp in the playout buffer. In the other direction transmit() builds a packet
 * every 20 ms from queued speech, the client's 8-bit audio or silence. State that re-INVITE
 * handling shares with these loops is guarded by state_lock_ or atomic; converter and encoder
 * states belong to one thread each. create() must run before the client starts.
 */
#include "telephony/sip_audio.h"

#include "telephony/logging.h"
#include "telephony/rtp_message.h"
#include "telephony/win32_timer.h"

#include <fmt/format.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace orvane::telephony {
namespace {

constexpr double kPacketPeriod = 0.02;
// With more than 2 ms left, transmit() takes one long sleep that ends 1.5 ms early and covers the
// rest in 0.5 ms steps. For 18 ms left that is a sleep of 16.5 ms and then about three short ones,
// so an oversleep of up to 1.5 ms does not delay the packet.
constexpr double kCoarseSleepAbove = 0.002;
constexpr double kCoarseSleepEarly = 0.0015;
constexpr double kFineStep = 0.0005;
// How far transmit() may lag, in seconds, and still make up the missed packets back to back;
// beyond that the backlog is skipped.
constexpr double kMaxCatchUp = 0.1;
// Samples per packet on the 8000 Hz RTP clock: 0.02 s × 8000 = 160. It holds for G.722 too, whose
// RTP clock runs at 8000 Hz although the audio is sampled at 16000 Hz.
constexpr std::uint32_t kTimestampStep = 160;
constexpr std::size_t kPcm8FrameBytes = 160;
constexpr std::size_t kMaxDatagram = 8192;

bool is_reset_or_interrupt(const std::system_error& e) {
    const int c = e.code().value();
    return c == ECONNRESET || c == ECONNREFUSED || c == EINTR;
}

// Send failures a UDP socket recovers from by itself: a full send queue or
// a route that is missing for a moment.
bool is_passing_send_error(const std::system_error& e) {
    const int c = e.code().value();
    return e.code().category() == std::system_category() &&
           (c == EAGAIN || c == EWOULDBLOCK || c == ENOBUFS || c == ENETUNREACH || c == EHOSTUNREACH);
}

// Unsigned 8-bit PCM has its zero level at 128, so a frame holding nothing else is silence. An
// empty frame counts as silence as well.
bool has_audio_u8(const Bytes& pcm8) {
    for (auto v : pcm8) {
        if (v != 128) return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<SipAudio> SipAudio::create(const std::shared_ptr<RtpClient>& client, Received received, OnLog on_log,
                                           const MediaClock& clock) {
    if (!client) throw std::invalid_argument("SipAudio braucht einen RTP-Client.");
    // The threads of a running client already run another media's routines.
    if (client->running()) throw std::logic_error("RTP-Client laeuft bereits.");
    const PayloadMap offered = client->assoc();
    std::optional<PayloadType> codec;
    // The first transmit codec in the offer's order wins, so the caller's preference decides and
    // not the quality of the codec.
    for (const auto& [number, type] : offered.entries()) {
        if (is_transmit_codec(type)) {
            codec = type;
            break;
        }
    }
    if (!codec) {
        throw std::invalid_argument("Kein unterstuetzter SIP-Audiocodec angeboten: {" + offered.describe() + "}");
    }
    // All checks and codec contexts come before the first change to the client.
    std::shared_ptr<SipAudio> s(
        new SipAudio(client, *codec, offered, std::move(received), std::move(on_log), clock));
    PayloadMap kept;
    // The receive map keeps every offered audio codec this side can handle, not just the chosen
    // one, because the peer may send any of them. Telephone events stay in it so that parse() can
    // pass them on.
    for (const auto& [number, type] : offered.entries()) {
        if (is_transmit_codec(type) || type == PayloadType::EVENT) kept.set(number, type);
    }
    // Set without state_lock_: until install_media() below, no other thread can reach the session.
    s->rx_assoc_ = kept;
    client->set_preference(*codec);
    client->set_assoc(kept);
    client->set_packet_encoder(*codec == PayloadType::G722   ? PacketEncoder::G722
                               : *codec == PayloadType::PCMA ? PacketEncoder::PCMA
                                                             : PacketEncoder::PCMU);
    client->install_media(s);
    s->log(s->setup_line_);
    return s;
}

// The initialisers follow the declaration order in the class: rate_ has to come before both
// buffers and out_buffer_ before silence_pcm_, which takes its length from it. The two 160-byte
// silence blocks are one 20 ms payload each, at one byte per sample and 8000 samples a second.
SipAudio::SipAudio(const std::shared_ptr<RtpClient>& client, PayloadType codec, PayloadMap offered, Received received,
                   OnLog on_log, const MediaClock& clock)
    : client_(client),
      rtp_(*client),
      clock_(clock),
      on_log_(std::move(on_log)),
      codec_(codec),
      rate_(codec == PayloadType::G722 ? 16000 : 8000),
      buffer_(rate_, 8000, 60),
      out_buffer_(rate_),
      received_(std::move(received)),
      sdp_ip_(client->out_ip()),
      sdp_port_(client->out_port()),
      target_ip_(sdp_ip_),
      target_port_(sdp_port_),
      silence_pcm_(out_buffer_.frame_bytes(), 0),
      silence_alaw_(160, 0xD5),
      silence_ulaw_(160, 0xFF) {
    // Decoder and encoder are decided separately. An offer of PCMA first and G.722 second sends
    // PCMA without a G.722 encoder, yet must be able to decode G.722 if the peer sends it.
    if (offered.contains_type(PayloadType::G722)) decoder_ = std::make_unique<G722Decoder>();
    if (codec == PayloadType::G722) encoder_ = std::make_unique<G722Encoder>();
    setup_line_ = fmt::format("SIP-Angebot: [{}] -> Ausgehend gewählt: {} ({} Hz), Ziel {}:{}.", offered.describe(),
                              payload_type_name(codec), rate_, target_ip_, target_port_);
}

// Runs the callable on the calling thread, which may be the receive thread, the transmit thread or
// the one handling signalling. It is called only after state_lock_ has been released, so a
// callable may use target() or receive_map() without a deadlock; keep it that way when adding log
// lines.
void SipAudio::log(const std::string& msg) const {
    if (!on_log_) return;
    try {
        on_log_(msg);
    } catch (...) {
        // A failing log callable never disturbs the media.
    }
}

bool SipAudio::is_transmitting_audio(double tail_seconds) const {
    if (out_buffer_.pending_seconds() > 0) return true;
    const double last = last_tx_audio_at_.load();
    // Zero means that no real frame has been sent yet. With the last one at 10.0 and a tail of
    // 0.25 the result stays true up to 10.25.
    return last > 0.0 && clock_.now() - last <= tail_seconds;
}

PayloadMap SipAudio::receive_map() const {
    std::lock_guard guard(state_lock_);
    return rx_assoc_;
}

std::pair<std::string, int> SipAudio::target() const {
    std::lock_guard guard(state_lock_);
    // A latched relay outranks the SDP address, so media goes back to where it really comes from.
    // Without one, an empty address or a port of 0 falls back to the values from set-up.
    if (relay_) return {relay_->ip, relay_->port};
    return {target_ip_.empty() ? sdp_ip_ : target_ip_, target_port_ > 0 ? target_port_ : sdp_port_};
}

std::optional<UdpAddress> SipAudio::latched_source() const {
    std::lock_guard guard(state_lock_);
    return relay_;
}

void SipAudio::apply_reinvite(const std::string& new_ip, int new_port, const PayloadMap& new_assoc) {
    PayloadMap copy;
    std::string ip;
    int port = 0;
    {
        std::lock_guard guard(state_lock_);
        const auto old = std::make_pair(target_ip_, target_port_);
        if (!new_ip.empty()) target_ip_ = new_ip;
        if (new_port > 0) target_port_ = new_port;
        if (!new_assoc.empty()) {
            // Merging only adds or replaces entries, so packets still on their way with an earlier
            // payload number can be decoded after the re-INVITE.
            rx_assoc_.merge(new_assoc);
            if (rx_assoc_.contains_type(PayloadType::G722) && !decoder_) decoder_ = std::make_unique<G722Decoder>();
        }
        // The peer may start a new sequence after a re-INVITE. Compared with the old number, its
        // first G.722 packets could look late and be dropped.
        last_sequence_.reset();
        // A new peer address means a new sender to latch on.
        if (old != std::make_pair(target_ip_, target_port_)) {
            latched_port_.reset();
            heard_sdp_host_ = false;
            other_source_since_.reset();
            relay_candidates_.clear();
            relay_.reset();
        }
        copy = rx_assoc_;
        ip = target_ip_;
        port = target_port_;
    }
    log(fmt::format("re-INVITE verarbeitet: RTP-Ziel aktualisiert -> {}:{}; Empfangs-Codecs: [{}].", ip, port,
                    copy.describe()));
}

void SipAudio::set_held(bool held) {
    // The exchange sets the flag and yields the old value in one step, so a repeated hold or
    // resume writes no second log line.
    if (held_.exchange(held) == held) return;
    log(held ? "Anrufer hält das Gespräch: der Voice-Bot sendet nichts, seine Sprachausgabe wartet, bis das Gespräch "
               "fortgesetzt wird."
             : "Gespräch fortgesetzt: die Sprachausgabe geht dort weiter, wo sie beim Halten stand.");
}

void SipAudio::switch_codec(PayloadType codec) {
    if (codec != PayloadType::PCMA && codec != PayloadType::PCMU) {
        throw std::invalid_argument("Codec-Wechsel nur zwischen PCMA und PCMU moeglich.");
    }
    if (codec_.load() == PayloadType::G722) {
        throw std::invalid_argument("Eine G.722-Sitzung wechselt den Codec nicht.");
    }
    // Stored only after both checks, so a refused switch changes nothing. Both codecs use 8000 Hz,
    // which is why the buffers and rate_ can stay as they are.
    codec_.store(codec);
    // The client's own encoder produces the payload for its 8-bit audio in transmit(), so it has
    // to follow the codec. A client that is already gone needs no update.
    if (auto client = client_.lock()) {
        client->set_preference(codec);
        client->set_packet_encoder(codec == PayloadType::PCMA ? PacketEncoder::PCMA : PacketEncoder::PCMU);
    }
}

// ---------------------------------------------------------------- receive

bool SipAudio::consider_relay_locked(const UdpAddress& from, ByteView packet) {
    const double now = clock_.now();
    // The one-second wait starts with the first datagram from elsewhere, whatever it contains, and
    // gives the SDP host time to be heard first.
    if (!other_source_since_) other_source_since_ = now;
    // Only RTP of a negotiated audio payload counts as a stream.
    if (packet.size() < 12 || (packet[0] >> 6) != 2 || is_rtcp(packet)) return false;
    // The low seven bits of the second byte are the payload number; the top bit is the marker.
    // Telephone events alone do not make a source eligible.
    const auto type = rx_assoc_.find(packet[1] & 0x7F);
    if (!type || !is_transmit_codec(*type)) return false;
    // The fixed RTP header holds the sequence number in bytes 2 and 3 and the SSRC in bytes 8 to
    // 11, high byte first.
    const StreamSeen seen{static_cast<std::uint32_t>(packet[8]) << 24 | static_cast<std::uint32_t>(packet[9]) << 16 |
                              static_cast<std::uint32_t>(packet[10]) << 8 | packet[11],
                          static_cast<std::uint16_t>(packet[2] << 8 | packet[3])};
    const auto key = std::make_pair(from.ip, from.port);
    auto it = relay_candidates_.find(key);
    // A stream: the same source and SSRC again, a few sequence numbers on.
    const bool stream = it != relay_candidates_.end() && it->second.ssrc == seen.ssrc &&
                        ((seen.sequence - it->second.sequence) & 0xFFFF) >= 1 &&
                        ((seen.sequence - it->second.sequence) & 0xFFFF) <= 16;
    if (it == relay_candidates_.end()) {
        // Bounds the map at 16 sources. A source forgotten here has to send two matching packets
        // again.
        if (relay_candidates_.size() >= 16) relay_candidates_.clear();
        relay_candidates_.emplace(key, seen);
    } else {
        it->second = seen;
    }
    // Both conditions must hold on the same packet. A stream recognised after 0.4 s is refused for
    // now, but its entry stays current, so a later packet in sequence can latch once the second
    // has passed.
    if (!stream || now - *other_source_since_ < 1.0) return false;
    relay_ = from;
    relay_candidates_.clear();
    return true;
}

bool SipAudio::accept_sender(const UdpAddress& from, ByteView packet) {
    bool ok = false;
    bool latched = false;
    std::string expected;
    {
        std::lock_guard guard(state_lock_);
        expected = target_ip_.empty() ? sdp_ip_ : target_ip_;
        const auto want = normalized_ip(expected);
        // A dual-stack socket reports IPv4 senders in their mapped form.
        std::string_view sender = from.ip;
        // The prefix goes only when a dot follows, that is, when an IPv4 address is written behind
        // it. Otherwise the text would never equal the address from the SDP.
        if (sender.starts_with("::ffff:") && sender.find('.') != std::string_view::npos) sender.remove_prefix(7);
        if (relay_) {
            // Latched once: that source alone, its RTCP beside it ignored.
            if (relay_->ip == from.ip && is_rtcp(packet)) return true;
            ok = *relay_ == from;
        } else if (want && *want == sender) {
            // Any datagram from the SDP host sets this, RTCP included, and closes the relay path
            // until a re-INVITE changes the address.
            heard_sdp_host_ = true;
            // Peers without RTCP multiplexing report from the next port up;
            // RTCP never reaches the playout buffer, so it must not latch.
            if (is_rtcp(packet)) return true;
            // The first RTP datagram fixes the port. If it came from 4000, a later one from 4002
            // is dropped as foreign although the host is right.
            if (!latched_port_) latched_port_ = from.port;
            ok = *latched_port_ == from.port;
        } else if (!heard_sdp_host_) {
            latched = ok = consider_relay_locked(from, packet);
        }
    }
    if (latched) {
        log(fmt::format("Symmetrisches RTP: von {} kam nichts; Empfang und Sendung laufen ab jetzt über {}.", expected,
                        printed_address(from)));
    }
    if (!ok) {
        foreign_datagrams_.fetch_add(1);
        // Every refused datagram is counted, including those of a relay still being considered,
        // but only the first is logged, so a steady foreign stream cannot flood the log.
        if (!foreign_logged_.exchange(true)) {
            log(fmt::format("RTP-Paket von fremdem Absender {} verworfen (erwartet {}).", printed_address(from),
                            expected));
        }
    }
    return ok;
}

void SipAudio::receive() {
    const UdpSocket* sock = rtp_.socket();
    const double deadline = clock_.now() + 1.0;
    // The thread may start before the client's socket exists, so it polls for up to one second and
    // gives up early when the client stops.
    while (!sock && rtp_.running() && clock_.now() < deadline) {
        clock_.sleep(0.01);
        sock = rtp_.socket();
    }
    if (!sock) {
        log("RTP-Empfang: Empfangs-Socket (sin) nicht vorhanden.");
        return;
    }
    UdpAddress local;
    try {
        local = sock->local_address();
    } catch (const std::system_error&) {
        local = {rtp_.in_ip().empty() ? "?" : rtp_.in_ip(), rtp_.in_port()};
    }
    {
        const auto [ip, port] = target();
        log(fmt::format("RTP-Empfang gestartet auf {} (Ziel {}:{}).", printed_address(local), ip, port));
    }
    bool conn_reset_logged = false;
    bool first_udp = false;
    while (rtp_.running()) {
        try {
            // The short timeout bounds how long a stop goes unnoticed when no packets arrive:
            // about 50 ms.
            if (!sock->wait_readable(0.05)) continue;
        } catch (const std::system_error& e) {
            if (rtp_.running()) log(std::string("RTP select()-Fehler in receive(): ") + e.what());
            return;
        }
        std::optional<std::pair<Bytes, UdpAddress>> got;
        try {
            got = sock->receive(kMaxDatagram);
        } catch (const std::system_error& e) {
            // An ICMP error caused by an earlier send can surface on this read. It says nothing
            // about the socket's ability to receive, so the loop goes on and logs it once; other
            // socket errors end reception.
            if (is_reset_or_interrupt(e)) {
                if (!conn_reset_logged) {
                    log(std::string("UDP ConnectionReset abgefangen (ICMP Port Unreachable ignoriert): ") + e.what());
                    conn_reset_logged = true;
                }
                continue;
            }
            if (rtp_.running()) log(std::string("RTP-Socketfehler in receive(): ") + e.what());
            return;
        }
        if (!got || got->first.empty()) continue;
        if (!accept_sender(got->second, got->first)) continue;
        if (!first_udp) {
            log(fmt::format("Erstes UDP-Paket auf RTP-Port {} von {} ({} Bytes).", printed_address(local),
                            printed_address(got->second), got->first.size()));
            first_udp = true;
        }
        // A packet that cannot be processed, or a received callback that throws, costs only that
        // packet and not the receive thread.
        try {
            parse(got->first);
        } catch (const std::exception& e) {
            log(std::string("Fehler in SipAudio.parse(): ") + e.what());
        }
    }
}

void SipAudio::parse(ByteView packet) {
    if (packet.size() < 12) return;
    if (is_rtcp(packet)) return;
    const int pt = packet[1] & 0x7F;
    PayloadMap assoc;
    {
        std::lock_guard guard(state_lock_);
        // Works on a copy, so the message is parsed without holding the lock and a concurrent
        // re-INVITE cannot change the map halfway.
        assoc = rx_assoc_;
    }
    RtpMessage message;
    try {
        message = RtpMessage::parse(packet, assoc);
    } catch (const std::exception& e) {
        // The insert succeeds once per payload number, so a stream of unknown packets leaves a
        // single line.
        if (rx_ignored_pts_.insert(pt).second) {
            log(fmt::format("Unbekanntes/ignoriertes RTP-Paket (PT={}): {}", pt, e.what()));
        }
        return;
    }
    Bytes pcm;
    int stream_rate = 8000;
    switch (message.payload_type) {
        case PayloadType::EVENT:
            try {
                rtp_.parse_own(packet);
            } catch (const std::exception& e) {
                if (!event_error_logged_) {
                    event_error_logged_ = true;
                    log(fmt::format("RTP-Event-Paket (PT={}) ignoriert: {}", pt, e.what()));
                }
            }
            return;
        case PayloadType::G722: {
            // The lock orders this packet's sequence check and decoding
            // against a re-INVITE, so the first packet after one is accepted.
            std::lock_guard guard(state_lock_);
            if (!decoder_) decoder_ = std::make_unique<G722Decoder>();
            if (last_sequence_) {
                // Zero is a duplicate and the upper half of the range is a late packet: after
                // 65535, number 0 gives 1 and is decoded, while 65534 gives 65535 and is dropped.
                // The G.722 decoder carries state from packet to packet, so old data would distort
                // what follows. PCMU and PCMA decode each byte alone and need no such check.
                const int delta = (message.sequence - *last_sequence_) & 0xFFFF;
                if (delta == 0 || delta >= 32768) return;
            }
            last_sequence_ = message.sequence;
            pcm = decoder_->decode(message.payload);
            stream_rate = 16000;
            break;
        }
        case PayloadType::PCMU: pcm = pcm16_from_ulaw(message.payload); break;
        case PayloadType::PCMA: pcm = pcm16_from_alaw(message.payload); break;
        default:
            if (rx_ignored_pts_.insert(pt).second) {
                log(fmt::format("Nicht unterstuetzter eingehender Codec (PT={}, {}).", pt,
                                payload_type_name(message.payload_type)));
            }
            return;
    }
    if (rx_codec_logged_ != message.payload_type) {
        rx_codec_logged_ = message.payload_type;
        log(fmt::format("Eingehender RTP-Audiostream erkannt: {} (PT={}, {} Hz).",
                        payload_type_name(message.payload_type), pt, stream_rate));
    }
    if (pcm.empty()) return;
    write_received(message.timestamp, std::move(pcm), stream_rate);
}

void SipAudio::write_received(std::uint32_t timestamp, Bytes pcm, int stream_rate) {
    // Music on hold is no caller speech.
    if (held_.load()) return;
    if (stream_rate != rate_) {
        // The converter state joins one packet to the next and fits only one input rate. It is
        // discarded when the rate changes, else samples of the old stream would leak into the new
        // one.
        if (rx_last_rate_ != stream_rate) {
            rx_ratecv_state_.reset();
            rx_last_rate_ = stream_rate;
        }
        RateConversion c = convert_rate(pcm, stream_rate, rate_, rx_ratecv_state_);
        pcm = std::move(c.pcm16);
        rx_ratecv_state_ = c.state;
    }
    buffer_.write(timestamp, pcm);
    // Called after the write, so the callback already finds the new audio in the buffer.
    if (received_) received_();
}

// ---------------------------------------------------------------- encoders

Bytes SipAudio::encode_g722_pcm16(ByteView pcm16) {
    if (!encoder_) throw std::logic_error("G.722-Encoder fehlt in dieser Sitzung.");
    const std::vector<std::int16_t> samples = pcm16_samples(pcm16);
    Bytes out = encoder_->encode(samples);
    // G.722 packs two 16000 Hz samples into one byte, so 320 samples must give 160 bytes. Another
    // length would no longer match the fixed timestamp step.
    if (out.size() != (samples.size() + 1) / 2) {
        throw std::runtime_error("G.722-Encoder lieferte unerwartete RTP-Paketlaenge.");
    }
    return out;
}

Bytes SipAudio::encode_pcm16(ByteView pcm16) {
    switch (codec_.load()) {
        case PayloadType::G722: return encode_g722_pcm16(pcm16);
        case PayloadType::PCMA: return alaw_from_pcm16(pcm16);
        default: return ulaw_from_pcm16(pcm16);
    }
}

// The G.722 encoder adapts to what it has coded so far, so silence has to run through it to keep
// its state in line with the peer's decoder. For PCMA and PCMU a fixed block is enough.
Bytes SipAudio::encode_silence() {
    switch (codec_.load()) {
        case PayloadType::G722: return encode_g722_pcm16(silence_pcm_);
        case PayloadType::PCMA: return silence_alaw_;
        default: return silence_ulaw_;
    }
}

Bytes SipAudio::encode_g722(ByteView pcm8) {
    RateConversion c = convert_rate(pcm16_from_u8(pcm8), 8000, 16000, resample_state_);
    // The state is kept between frames so that consecutive blocks join without a click at the
    // border.
    resample_state_ = c.state;
    std::vector<std::int16_t> samples = pcm16_samples(c.pcm16);
    // From no state the converter gives one sample short; the payload must
    // still cover the whole frame.
    if (!samples.empty() && samples.size() < 2 * pcm8.size()) samples.resize(2 * pcm8.size(), samples.back());
    return encode_g722_pcm16(pcm16_bytes(samples));
}

// ---------------------------------------------------------------- transmit

bool SipAudio::send_packet(const UdpSocket& sock, ByteView packet, const std::string& ip, int port) {
    try {
        if (sender_) {
            sender_(sock, packet, ip, port);
        } else {
            sock.send_to(packet, ip, port);
        }
        return true;
    } catch (const std::system_error& e) {
        // Returning true for a lost packet makes transmit() advance the sequence number, so the
        // peer sees an ordinary gap. False ends the sending for the rest of the call.
        if (!is_passing_send_error(e)) {
            logger()->error("SIP-Audiopaket konnte nicht gesendet werden. {}", e.what());
            log(std::string("RTP-Sendung nach Sendefehler beendet: ") + e.what());
            return false;
        }
        // The packet is lost like one on the wire; one line a second at most.
        const std::uint64_t dropped = dropped_packets_.fetch_add(1) + 1;
        const double now = clock_.now();
        // The negative start value lets the first loss through at once. After a line at 10.0 the
        // next can come at 11.0, and it carries the running total.
        if (last_drop_logged_at_ < 0 || now - last_drop_logged_at_ >= 1.0) {
            last_drop_logged_at_ = now;
            log(fmt::format("RTP-Paket nicht gesendet ({}); bisher {} verworfen, die Sendung läuft weiter.", e.what(),
                            dropped));
        }
        return true;
    }
}

void SipAudio::transmit() {
    const Win32TimerHandle timer = win32_timer_begin();
    // Ends the timer request on every way out of transmit(), exceptions included.
    struct TimerRelease {
        Win32TimerHandle h;
        ~TimerRelease() { win32_timer_end(h); }
    } release{timer};

    double deadline = clock_.now();
    bool started_logged = false;
    // After a failure nothing is sent any more, but the queue keeps draining
    // at the same pace, so whoever waits on `pending_seconds` is not stalled.
    bool sending = true;
    bool was_held = false;
    while (rtp_.running()) {
        const double remaining = deadline - clock_.now();
        if (remaining > kCoarseSleepAbove) clock_.sleep(remaining - kCoarseSleepEarly);
        while (clock_.now() < deadline) {
            if (!rtp_.running()) break;
            clock_.sleep(kFineStep);
        }
        if (!rtp_.running()) break;

        if (held_.load()) {
            // Nothing goes out and nothing is taken from the queue; the
            // timestamp keeps the pace of the clock, as over any silence.
            was_held = true;
            // Only the timestamp moves; the sequence number stands still, so the pause does not
            // look like packet loss to the peer.
            rtp_.out_timestamp += kTimestampStep;
        } else if (!sending) {
            out_buffer_.read_frame();
        } else {
            try {
                auto [frame, has_audio] = out_buffer_.read_frame();
                Bytes payload;
                if (has_audio) {
                    last_tx_audio_at_.store(clock_.now());
                    payload = encode_pcm16(frame);
                } else {
                    // Read only when no speech is queued, so the client's own audio waits while
                    // the bot speaks. 160 bytes are 20 ms at 8000 Hz; a shorter read or pure
                    // silence is replaced by the codec's silence and does not count as transmitted
                    // audio.
                    Bytes pcm8 = rtp_.pmout().read(kPcm8FrameBytes);
                    if (pcm8.size() == kPcm8FrameBytes && has_audio_u8(pcm8)) {
                        last_tx_audio_at_.store(clock_.now());
                        payload = rtp_.encode_packet(pcm8);
                    } else {
                        payload = encode_silence();
                    }
                }
                const auto pt = static_payload_number(codec_.load()).value_or(0);
                Bytes packet = rtp_header(pt, rtp_.out_sequence, rtp_.out_timestamp, rtp_.out_ssrc);
                // The first packet after a hold starts a talkspurt.
                if (std::exchange(was_held, false)) packet[1] |= 0x80;
                packet.insert(packet.end(), payload.begin(), payload.end());
                const auto [ip, port] = target();
                const UdpSocket* sock = rtp_.socket();
                // Without a socket or a usable target the packet is discarded, but sending stays
                // true and the counters below advance, so the stream is in step once a target
                // appears.
                if (sock && !ip.empty() && port > 0) {
                    if (!started_logged) {
                        std::string local = "?";
                        try {
                            const UdpAddress a = sock->local_address();
                            local = fmt::format("('{}', {})", a.ip, a.port);
                        } catch (const std::system_error&) {
                        }
                        log(fmt::format("RTP-Sendung gestartet von {} -> {}:{}.", local, ip, port));
                        started_logged = true;
                    }
                    sending = send_packet(*sock, packet, ip, port);
                }
                if (sending) {
                    // The cast wraps the number from 65535 to 0, as RTP expects.
                    rtp_.out_sequence = static_cast<std::uint16_t>(rtp_.out_sequence + 1);
                    rtp_.out_timestamp += kTimestampStep;
                }
            } catch (const std::exception& e) {
                logger()->error("Fehler in SipAudio.transmit(): {}", e.what());
                log(std::string("RTP-Sendung nach Fehler beendet: ") + e.what());
                sending = false;
            }
        }
        // The deadline moves on from its old value and not from the present time, so small delays
        // do not add up over the call.
        deadline += kPacketPeriod;
        const double now = clock_.now();
        // After a stall of 90 ms the deadline is 70 ms behind, and the missed packets go out at
        // once. After 150 ms it is 130 ms behind, which is over the limit, so the pace restarts 20
        // ms from now.
        if (now - deadline > kMaxCatchUp) deadline = now + kPacketPeriod;
    }
    // Once the call's media has stopped nothing will take the queued audio.
    out_buffer_.clear();
}

}  // namespace orvane::telephony
