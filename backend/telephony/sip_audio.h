#pragma once
// The RTP media session of one call. It takes over the call's RTP client:
// chooses the transmit codec from the offer (the first of G.722, PCMA, PCMU
// in the offer's order), fixes the PCM16 rate (16000 Hz with G.722, else
// 8000 Hz), owns the receive playout buffer and the transmit frame buffer,
// and runs on the client's threads the receive loop (parse, decode, place by
// timestamp) and the transmit loop (one packet every 20 ms: queued speech,
// else the client's own 8-bit audio, else the codec's silence).
//
// Received datagrams are accepted only from the remote media host of the SDP
// (`target_ip`), and once the first RTP datagram has arrived only from its
// source port; everything else is dropped and counted (`foreign_datagrams`).
// A relay or a peer behind NAT sends from elsewhere: when nothing has come
// from the SDP host within a second of the first datagram from another
// address, the session latches once onto the first source sending an RTP
// stream of a negotiated audio payload, hears only that source from then on
// and sends to it (symmetric RTP).
#include "telephony/codecs.h"
#include "telephony/media_clock.h"
#include "telephony/payload_type.h"
#include "telephony/pcm16_buffer.h"
#include "telephony/pcm16_out_buffer.h"
#include "telephony/rtp_client.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace orvane::telephony {

class SipAudio final : public RtpMedia {
public:
    using Received = std::function<void()>;
    using OnLog = std::function<void(const std::string&)>;

    // Builds the session over `client` and installs it there. Throws
    // std::invalid_argument "Kein unterstuetzter SIP-Audiocodec angeboten: …"
    // when the client's payload map offers none of G.722, PCMA, PCMU, and
    // std::logic_error when the client runs already; the client is then unchanged. `received` is called on the receive thread
    // after each stored audio payload; `on_log` gets the session's lines.
    static std::shared_ptr<SipAudio> create(const std::shared_ptr<RtpClient>& client, Received received,
                                            OnLog on_log = {},
                                            const MediaClock& clock = steady_media_clock());

    // --- what the call hands to the voice bot ---
    Pcm16Buffer& buffer() { return buffer_; }
    Pcm16OutBuffer& out_buffer() { return out_buffer_; }
    int rate() const { return rate_; }
    PayloadType codec() const { return codec_.load(); }
    // True while reply audio is queued or the last real frame left no more
    // than `tail_seconds` ago.
    bool is_transmitting_audio(double tail_seconds = 0.25) const;

    // --- what re-INVITE handling uses ---
    // Points the session at a new remote media address (empty ip / port ≤ 0
    // keep the old one), merges `new_assoc` into the receive map (creating a
    // G.722 decoder when G.722 appears), resets the sequence tracking and,
    // when the address changed, the latched source port.
    void apply_reinvite(const std::string& new_ip, int new_port, const PayloadMap& new_assoc);
    // Switches between PCMA and PCMU (both 8 kHz); the rate of a call never
    // changes, so any switch to or from G.722 is refused (std::invalid_argument).
    void switch_codec(PayloadType codec);
    PayloadMap receive_map() const;
    // Where the media goes: the latched source once latched, else the SDP's address.
    std::pair<std::string, int> target() const;
    // The source latched onto in place of the SDP's address, if any.
    std::optional<UdpAddress> latched_source() const;
    // The caller holds the call (a re-INVITE sendonly, inactive or to the
    // unspecified address): nothing is sent, queued speech waits where it
    // stands, and what the caller sends meanwhile (music on hold) is not
    // taken in. False resumes: the speech goes on from where it stood.
    void set_held(bool held);
    bool held() const { return held_.load(); }
    // A line of the call's signalling into the session's log (re-INVITE notes).
    void note(const std::string& msg) const { log(msg); }

    // --- diagnostics ---
    // Datagrams dropped because they came from another host or port.
    std::uint64_t foreign_datagrams() const { return foreign_datagrams_.load(); }
    // Outgoing packets lost to a passing send failure (no buffer space, no
    // route for a moment); the stream goes on after each.
    std::uint64_t dropped_packets() const { return dropped_packets_.load(); }

    // What puts one packet on the wire; the socket's own send unless replaced
    // (before the client starts) to imitate a network fault.
    using DatagramSender = std::function<void(const UdpSocket&, ByteView, const std::string& ip, int port)>;
    void set_datagram_sender(DatagramSender sender) { sender_ = std::move(sender); }

    // --- the routines installed on the RTP client ---
    void receive() override;
    void transmit() override;
    void parse(ByteView packet) override;
    Bytes encode_g722(ByteView pcm8) override;

    // --- the encoders of the transmit loop ---
    Bytes encode_g722_pcm16(ByteView pcm16);
    Bytes encode_pcm16(ByteView pcm16);
    Bytes encode_silence();

    // The log line of set-up: "SIP-Angebot: [...] -> Ausgehend gewählt: ...".
    const std::string& setup_line() const { return setup_line_; }

private:
    SipAudio(const std::shared_ptr<RtpClient>& client, PayloadType codec, PayloadMap offered, Received received,
             OnLog on_log, const MediaClock& clock);

    void log(const std::string& msg) const;
    // True when the datagram's sender is the negotiated peer; its first RTP
    // (not RTCP) datagram latches the source port.
    bool accept_sender(const UdpAddress& from, ByteView packet);
    // A datagram from outside the SDP host while nothing has come from it:
    // true when it latches its source (state_lock_ held).
    bool consider_relay_locked(const UdpAddress& from, ByteView packet);
    void write_received(std::uint32_t timestamp, Bytes pcm, int stream_rate);
    // Sends one packet; false after a failure that ends the sending.
    bool send_packet(const UdpSocket& sock, ByteView packet, const std::string& ip, int port);

    // The client owns the session (as its media); the session only looks back.
    // Its loops run on the client's own threads, so `rtp_` is alive there.
    std::weak_ptr<RtpClient> client_;
    RtpClient& rtp_;
    const MediaClock& clock_;
    OnLog on_log_;
    mutable std::mutex state_lock_;  // target, receive map, decoder, sequence, latch
    std::atomic<PayloadType> codec_;
    const int rate_;
    Pcm16Buffer buffer_;
    Pcm16OutBuffer out_buffer_;
    Received received_;
    std::unique_ptr<G722Decoder> decoder_;
    std::unique_ptr<G722Encoder> encoder_;     // transmit thread only
    std::optional<std::uint16_t> last_sequence_;
    std::optional<RateConverterState> resample_state_;  // transmit thread only
    std::optional<RateConverterState> rx_ratecv_state_;  // receive thread only
    std::optional<int> rx_last_rate_;
    std::optional<PayloadType> rx_codec_logged_;
    std::set<int> rx_ignored_pts_;
    bool event_error_logged_ = false;
    std::atomic<double> last_tx_audio_at_{0.0};
    std::atomic<bool> held_{false};
    const std::string sdp_ip_;  // the client's remote address from set-up
    const int sdp_port_;
    std::string target_ip_;
    int target_port_;
    std::optional<int> latched_port_;
    // Symmetric RTP latching, guarded by state_lock_.
    struct StreamSeen {
        std::uint32_t ssrc = 0;
        std::uint16_t sequence = 0;
    };
    bool heard_sdp_host_ = false;
    std::optional<double> other_source_since_;
    std::map<std::pair<std::string, int>, StreamSeen> relay_candidates_;
    std::optional<UdpAddress> relay_;
    std::atomic<std::uint64_t> foreign_datagrams_{0};
    std::atomic<bool> foreign_logged_{false};
    DatagramSender sender_;
    std::atomic<std::uint64_t> dropped_packets_{0};
    double last_drop_logged_at_ = -1.0;  // transmit thread only
    const Bytes silence_pcm_;
    const Bytes silence_alaw_;
    const Bytes silence_ulaw_;
    PayloadMap rx_assoc_;
    std::string setup_line_;
};

}  // namespace orvane::telephony
