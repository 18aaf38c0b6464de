#pragma once
// The RTP client of one call: the negotiated payload map, the local and
// remote media addresses, the UDP socket, the outgoing stream counters and
// the two threads that carry the media. What runs on those threads is not
// the client's own business: a media session (`RtpMedia`, in practice
// `SipAudio`) is installed before `start` and supplies the receive and
// transmit routines and the G.722 encoder of the client's 8-bit path.
#include "telephony/payload_type.h"
#include "telephony/pcm16.h"
#include "telephony/udp_socket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::telephony {

// The routines a media session puts in place of the client's own.
class RtpMedia {
public:
    virtual ~RtpMedia() = default;
    // Body of the receive thread; returns when the client stops.
    virtual void receive() = 0;
    // Body of the transmit thread; returns when the client stops.
    virtual void transmit() = 0;
    // One received datagram.
    virtual void parse(ByteView packet) = 0;
    // G.722 payload of 160 bytes of the client's unsigned 8-bit 8 kHz audio.
    virtual Bytes encode_g722(ByteView pcm8) = 0;
};

// Which encoder turns the client's 8-bit audio into payloads.
enum class PacketEncoder { PCMA, PCMU, G722 };

// The client's own outgoing audio: unsigned 8-bit 8 kHz samples (128 is zero).
class Pcm8Queue {
public:
    void write(ByteView pcm8);
    // Up to `length` bytes, oldest first; fewer (or none) when less is queued.
    Bytes read(std::size_t length);
    std::size_t size() const;

private:
    mutable std::mutex lock_;
    Bytes buf_;
};

class RtpClient {
public:
    // assoc: the call's payload map in the offer's order; in_ip/in_port: the
    // local media address (port 0 picks one at start); out_ip/out_port: the
    // remote media address from the SDP.
    RtpClient(PayloadMap assoc, std::string in_ip, int in_port, std::string out_ip, int out_port);
    ~RtpClient();
    RtpClient(const RtpClient&) = delete;
    RtpClient& operator=(const RtpClient&) = delete;

    // Binds the media socket, so the SDP answer can name the port before
    // the media starts. Idempotent; throws std::system_error when the bind fails.
    void bind();
    // Binds (when not yet bound) and starts the receive and transmit threads
    // of the installed media. Throws std::logic_error without media or when
    // already started, std::system_error when the bind fails.
    void start();
    // Clears the running flag, joins both threads and closes the socket.
    // Safe to call more than once; must not be called from the client's threads.
    void stop();
    // The running flag: true from start until stop.
    bool running() const { return running_.load(std::memory_order_acquire); }

    void install_media(std::shared_ptr<RtpMedia> media);

    PayloadMap assoc() const;
    void set_assoc(PayloadMap assoc);
    PayloadType preference() const;
    void set_preference(PayloadType codec);
    PacketEncoder packet_encoder() const { return encoder_.load(); }
    void set_packet_encoder(PacketEncoder e) { encoder_.store(e); }

    const std::string& in_ip() const { return in_ip_; }
    // The bound port once bound (the port asked for before).
    int in_port() const { return in_port_.load(); }
    const std::string& out_ip() const { return out_ip_; }
    int out_port() const { return out_port_; }

    // The media socket; null before bind and after stop. Only the client's
    // own threads may use it while they run.
    const UdpSocket* socket() const { return socket_.valid() ? &socket_ : nullptr; }

    Pcm8Queue& pmout() { return pmout_; }

    // Outgoing stream counters; only the transmit thread changes them.
    std::uint16_t out_sequence = 0;
    std::uint32_t out_timestamp = 0;
    std::uint32_t out_ssrc = 0;

    // The encoder of the client's 8-bit path chosen by `packet_encoder`.
    Bytes encode_packet(ByteView pcm8);
    static Bytes encode_pcma(ByteView pcm8);
    static Bytes encode_pcmu(ByteView pcm8);
    // The installed media's parser, or the client's own when none is installed.
    void parse_packet(ByteView packet);
    // The client's own parser: handles telephone events (RFC 4733) and reports
    // each ended key once through `on_dtmf`; other packets are ignored.
    // Throws RtpParseError for an unreadable event packet.
    void parse_own(ByteView packet);
    void set_on_dtmf(std::function<void(char)> on_dtmf);

private:
    void run_thread(bool receive);

    mutable std::mutex lock_;  // guards assoc_, preference_, media_, on_dtmf_
    PayloadMap assoc_;
    PayloadType preference_ = PayloadType::PCMU;
    std::shared_ptr<RtpMedia> media_;
    std::function<void(char)> on_dtmf_;
    std::atomic<PacketEncoder> encoder_{PacketEncoder::PCMU};
    std::atomic<std::int64_t> last_event_timestamp_{-1};

    const std::string in_ip_;
    std::atomic<int> in_port_;
    const std::string out_ip_;
    const int out_port_;
    UdpSocket socket_;
    Pcm8Queue pmout_;
    std::atomic<bool> running_{false};
    std::thread rx_thread_;
    std::thread tx_thread_;
};

}  // namespace orvane::telephony
