/*
 * Runs the media of a call on two threads and routes encoding and parsing to the installed session
 * or to the client's own routines. Starting binds the socket, raises the running flag and launches
 * the threads; stopping undoes this in reverse. Shared settings are copied out under the mutex and
 * used after it is released, so a callback or media routine can call the setters without deadlock.
 */
#include "telephony/rtp_client.h"

#include "telephony/codecs.h"
#include "telephony/logging.h"
#include "telephony/rtp_message.h"

#include <random>
#include <stdexcept>

namespace orvane::telephony {
namespace {

// Random starting values of the outgoing stream (RFC 3550 asks for them).
std::uint32_t random_u32() { return std::random_device{}(); }

// Indexed by the event code: 10 is the star, 11 the hash, 12 to 15 the letters. parse_own lets
// only codes below 16 through.
constexpr char kDtmfKeys[] = "0123456789*#ABCD";

}  // namespace

void Pcm8Queue::write(ByteView pcm8) {
    std::lock_guard guard(lock_);
    buf_.insert(buf_.end(), pcm8.begin(), pcm8.end());
}

Bytes Pcm8Queue::read(std::size_t length) {
    std::lock_guard guard(lock_);
    const std::size_t n = std::min(length, buf_.size());
    Bytes out(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

std::size_t Pcm8Queue::size() const {
    std::lock_guard guard(lock_);
    return buf_.size();
}

RtpClient::RtpClient(PayloadMap assoc, std::string in_ip, int in_port, std::string out_ip, int out_port)
    : out_sequence(static_cast<std::uint16_t>(random_u32())),
      out_timestamp(random_u32()),
      out_ssrc(random_u32()),
      assoc_(std::move(assoc)),
      in_ip_(std::move(in_ip)),
      in_port_(in_port),
      out_ip_(std::move(out_ip)),
      out_port_(out_port) {}

// Destroying a std::thread that is still joinable terminates the process, so both must be joined
// first.
RtpClient::~RtpClient() { stop(); }

// The threads take their own reference when they begin. A later install changes what encode_packet
// and parse_packet use, not the routines already running.
void RtpClient::install_media(std::shared_ptr<RtpMedia> media) {
    std::lock_guard guard(lock_);
    media_ = std::move(media);
}

PayloadMap RtpClient::assoc() const {
    std::lock_guard guard(lock_);
    return assoc_;
}

void RtpClient::set_assoc(PayloadMap assoc) {
    std::lock_guard guard(lock_);
    assoc_ = std::move(assoc);
}

PayloadType RtpClient::preference() const {
    std::lock_guard guard(lock_);
    return preference_;
}

void RtpClient::set_preference(PayloadType codec) {
    std::lock_guard guard(lock_);
    preference_ = codec;
}

void RtpClient::set_on_dtmf(std::function<void(char)> on_dtmf) {
    std::lock_guard guard(lock_);
    on_dtmf_ = std::move(on_dtmf);
}

void RtpClient::start() {
    {
        std::lock_guard guard(lock_);
        if (!media_) throw std::logic_error("RTP-Client ohne Mediensitzung kann nicht starten.");
    }
    // The flag alone is not enough: assigning to a thread that is still joinable would terminate
    // the process.
    if (running() || rx_thread_.joinable()) throw std::logic_error("RTP-Client laeuft bereits.");
    bind();
    // Set after the bind, so a failed bind leaves the client stopped, and before the threads, so a
    // loop that tests running() does not end at once.
    running_.store(true, std::memory_order_release);
    rx_thread_ = std::thread([this] { run_thread(true); });
    tx_thread_ = std::thread([this] { run_thread(false); });
}

void RtpClient::bind() {
    if (socket_.valid()) return;
    socket_ = UdpSocket::bind(in_ip_, in_port_.load());
    // For port 0 the system picks the port, so the real one is read back.
    in_port_.store(socket_.local_address().port);
}

void RtpClient::stop() {
    // The flag must fall before the joins, which wait until the media routines return. The socket
    // closes last because the threads may use it until then.
    running_.store(false, std::memory_order_release);
    if (rx_thread_.joinable()) rx_thread_.join();
    if (tx_thread_.joinable()) tx_thread_.join();
    socket_.close();
}

void RtpClient::run_thread(bool receive) {
    std::shared_ptr<RtpMedia> media;
    {
        std::lock_guard guard(lock_);
        // This reference keeps the session alive for as long as the thread runs in it.
        media = media_;
    }
    // An error here ends this call's media, never the process.
    try {
        if (receive) {
            media->receive();
        } else {
            media->transmit();
        }
    } catch (const std::exception& e) {
        logger()->error("RTP-{} beendet nach Fehler: {}", receive ? "Empfang" : "Sendung", e.what());
    } catch (...) {
        logger()->error("RTP-{} beendet nach unbekanntem Fehler.", receive ? "Empfang" : "Sendung");
    }
}

Bytes RtpClient::encode_packet(ByteView pcm8) {
    switch (encoder_.load()) {
        case PacketEncoder::PCMA: return encode_pcma(pcm8);
        case PacketEncoder::PCMU: return encode_pcmu(pcm8);
        case PacketEncoder::G722: break;
    }
    // G.711 maps each sample by itself, so static functions do for it; G.722 needs the encoder of
    // the media session.
    std::shared_ptr<RtpMedia> media;
    {
        std::lock_guard guard(lock_);
        media = media_;
    }
    if (!media) throw std::logic_error("G.722-Kodierung ohne Mediensitzung.");
    return media->encode_g722(pcm8);
}

Bytes RtpClient::encode_pcma(ByteView pcm8) { return alaw_from_pcm16(pcm16_from_u8(pcm8)); }

Bytes RtpClient::encode_pcmu(ByteView pcm8) { return ulaw_from_pcm16(pcm16_from_u8(pcm8)); }

void RtpClient::parse_packet(ByteView packet) {
    std::shared_ptr<RtpMedia> media;
    {
        std::lock_guard guard(lock_);
        media = media_;
    }
    if (media) {
        media->parse(packet);
    } else {
        parse_own(packet);
    }
}

void RtpClient::parse_own(ByteView packet) {
    const RtpMessage m = RtpMessage::parse(packet, assoc());
    if (m.payload_type != PayloadType::EVENT) return;
    if (m.payload.size() < 4) throw RtpParseError("Telefon-Ereignis kuerzer als 4 Bytes");
    // The first payload byte is the event code, the top bit of the second marks the end. Packets
    // sent while the key is held stop here.
    const bool end = (m.payload[1] & 0x80) != 0;
    if (!end || m.payload[0] >= 16) return;
    // The end of an event is sent three times with the same timestamp.
    if (last_event_timestamp_.exchange(m.timestamp) == static_cast<std::int64_t>(m.timestamp)) return;
    std::function<void(char)> cb;
    {
        std::lock_guard guard(lock_);
        cb = on_dtmf_;
    }
    if (cb) cb(kDtmfKeys[m.payload[0]]);
}

}  // namespace orvane::telephony
