/*
 * Checks what a session sends: most tests start the client, catch its RTP packets at a loopback
 * peer and compare headers and payloads. A packet covers 20 ms and is filled from the session's
 * out_buffer first, then from the client's own pmout audio, then with silence. G722 payloads are
 * compared with a separate encoder fed the same frames in the same order, since the coder carries
 * state. Later tests cover failing sends and stop, where the queue still has to empty.
 */
#include "session_fixture.h"

#include <gtest/gtest.h>

namespace orvane::telephony {
namespace {

using testing::LoopbackPeer;
using testing::SessionFixture;
using PT = PayloadType;

std::vector<Bytes> capture(const LoopbackPeer& peer, std::size_t n) {
    std::vector<Bytes> out;
    while (out.size() < n) {
        auto got = peer.next();
        // When no packet comes the capture ends early, so callers check the count before they
        // index.
        if (!got) break;
        out.push_back(got->first);
    }
    return out;
}

void expect_stream_headers(const std::vector<Bytes>& packets, int pt) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        ASSERT_EQ(p.size(), 12u + 160u) << i;
        EXPECT_EQ(p[0], 0x80) << i;
        EXPECT_EQ(p[1], pt) << i;  // no marker bit
        if (i == 0) continue;
        const Bytes& q = packets[i - 1];
        // The sum is an int, so without the cast 65535 would have to be followed by 65536 instead
        // of 0.
        EXPECT_EQ(testing::seq_of(p), static_cast<std::uint16_t>(testing::seq_of(q) + 1)) << i;
        EXPECT_EQ(testing::ts_of(p), testing::ts_of(q) + 160u) << i;
        EXPECT_TRUE(std::equal(p.begin() + 8, p.begin() + 12, q.begin() + 8)) << "SSRC changed at " << i;
    }
}

TEST(SipAudioTransmit, SilentBotSendsTheCodecsSilence) {
    // The coder adapts as it runs, so G722 silence is compared frame by frame and not with one
    // repeated byte as for PCMU and PCMA.
    G722Encoder reference;  // a fresh encoder fed only zeros, like the session's
    std::vector<Bytes> g722_silence;
    for (int i = 0; i < 5; ++i) g722_silence.push_back(reference.encode(std::vector<std::int16_t>(320, 0)));

    struct Case {
        PT codec;
        int pt;
        std::vector<Bytes> payloads;
    };
    for (const Case& c : {Case{PT::PCMU, 0, std::vector<Bytes>(5, Bytes(160, 0xFF))},
                          Case{PT::PCMA, 8, std::vector<Bytes>(5, Bytes(160, 0xD5))},
                          Case{PT::G722, 9, g722_silence}}) {
        LoopbackPeer peer;
        SessionFixture s({{*static_payload_number(c.codec), c.codec}}, peer.port());
        s.client->out_sequence = 65533;  // wraps within the capture
        // The sequence numbers run 65533, 65534, 65535, 0, 1, and the timestamp goes from
        // 0xFFFFFFA0 to 0x40 at the third packet. Both are set before start, as the send loop
        // advances them from then on.
        s.client->out_timestamp = 0xFFFFFF00u;
        s.client->start();
        const auto packets = capture(peer, 5);
        ASSERT_EQ(packets.size(), 5u);
        expect_stream_headers(packets, c.pt);
        EXPECT_EQ(testing::seq_of(packets[0]), 65533);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(testing::payload_of(packets[i]), c.payloads[i]) << i;
        EXPECT_EQ(s.count_lines("RTP-Sendung gestartet von ('127.0.0.1', " + std::to_string(s.client->in_port()) +
                                ") -> 127.0.0.1:" + std::to_string(peer.port()) + "."),
                  1);
    }
}

TEST(SipAudioTransmit, QueuedSpeechLeavesInOrderBeforeTheClientsOwnAudio) {
    LoopbackPeer peer;
    SessionFixture s({{0, PT::PCMU}}, peer.port());
    const auto tone = testing::sine(400, 8000);  // 2.5 frames; flush pads the last
    s.audio->out_buffer().write(pcm16_bytes(tone));
    s.audio->out_buffer().flush();
    Bytes own(160);
    for (std::size_t i = 0; i < own.size(); ++i) own[i] = static_cast<std::uint8_t>(100 + i % 50);
    s.client->pmout().write(own);
    s.client->pmout().write(Bytes(160, 128));  // the zero level counts as silence
    s.client->start();
    const auto packets = capture(peer, 6);
    ASSERT_EQ(packets.size(), 6u);
    expect_stream_headers(packets, 0);
    std::vector<std::int16_t> padded = tone;
    // 400 samples fill two frames and half of a third; flush pads that with 80 zeros, so speech
    // takes packets 0 to 2 and the client's own audio follows in packet 3.
    padded.resize(480, 0);
    for (int f = 0; f < 3; ++f) {
        const std::span<const std::int16_t> frame(padded.data() + 160 * f, 160);
        EXPECT_EQ(testing::payload_of(packets[f]), ulaw_from_pcm16(pcm16_bytes(frame))) << f;
    }
    EXPECT_EQ(testing::payload_of(packets[3]), RtpClient::encode_pcmu(own));
    EXPECT_EQ(testing::payload_of(packets[4]), Bytes(160, 0xFF));
    EXPECT_EQ(testing::payload_of(packets[5]), Bytes(160, 0xFF));
    EXPECT_EQ(s.audio->out_buffer().pending_seconds(), 0.0);
    // The argument is a time in seconds during which audio just sent still counts as transmitting:
    // 5.0 still holds here, while 0.05 soon runs out.
    EXPECT_TRUE(s.audio->is_transmitting_audio(5.0));
    EXPECT_TRUE(testing::wait_until([&] { return !s.audio->is_transmitting_audio(0.05); }));
}

TEST(SipAudioTransmit, G722SpeechIsEncodedWithTheSessionsOwnCoder) {
    LoopbackPeer peer;
    SessionFixture s({{9, PT::G722}}, peer.port());
    std::vector<std::int16_t> speech;
    for (int f = 0; f < 3; ++f) {
        auto part = testing::sine(320, 16000, 900, 9000, 320 * f);
        speech.insert(speech.end(), part.begin(), part.end());
    }
    s.audio->out_buffer().write(pcm16_bytes(speech));
    s.client->start();
    const auto packets = capture(peer, 4);
    ASSERT_EQ(packets.size(), 4u);
    expect_stream_headers(packets, 9);
    G722Encoder reference;
    for (int f = 0; f < 3; ++f) {
        const std::span<const std::int16_t> frame(speech.data() + 320 * f, 320);
        EXPECT_EQ(testing::payload_of(packets[f]), reference.encode(frame)) << f;
    }
    // Silence after speech goes through the same coder without a reset, so the reference goes on
    // from its state after three frames.
    EXPECT_EQ(testing::payload_of(packets[3]), reference.encode(std::vector<std::int16_t>(320, 0)));
}

TEST(SipAudioTransmit, TheClientsOwnAudioIsConvertedToG722) {
    SessionFixture s({{9, PT::G722}});
    // 160 bytes of unsigned 8-bit audio at 8000 Hz, where 128 is zero, become 320 samples at 16000
    // Hz and then 160 bytes of G.722.
    const Bytes payload = s.client->encode_packet(Bytes(160, 128));  // through the session's coder
    G722Encoder reference;
    EXPECT_EQ(payload, reference.encode(std::vector<std::int16_t>(320, 0)));
    EXPECT_EQ(s.client->encode_packet(Bytes(160, 200)).size(), 160u);
}

TEST(SipAudioTransmit, AfterASendFailurePendingAudioStillDrainsToZero) {
    // An IPv4 socket cannot send to an IPv6 address: every send fails.
    SessionFixture s({{8, PT::PCMA}}, 4000, "::1");
    s.audio->out_buffer().write(Bytes(8000 * 2 / 5, 1));  // 0.2 s
    s.client->start();
    // After a lasting error the session sends nothing more but keeps taking audio out of the
    // queue; otherwise code that waits for the queue to drain would never go on.
    ASSERT_TRUE(testing::wait_until([&] { return s.audio->out_buffer().pending_seconds() == 0.0; }, 5.0));
    EXPECT_EQ(s.count_lines("RTP-Sendung nach Sendefehler beendet: "), 1);
    s.audio->out_buffer().write(Bytes(640, 1));  // later replies do not pile up either
    EXPECT_TRUE(testing::wait_until([&] { return s.audio->out_buffer().pending_seconds() == 0.0; }, 5.0));
    EXPECT_TRUE(s.client->running());
}

TEST(SipAudioTransmit, PassingSendFailuresDropPacketsAndTheSpeechGoesOn) {
    LoopbackPeer peer;
    SessionFixture s({{0, PT::PCMU}}, peer.port());
    const auto tone = testing::sine(160 * 40, 8000);  // 0.8 s
    s.audio->out_buffer().write(pcm16_bytes(tone));
    // Packets 10 to 19 (200 ms) meet the four passing failures in turn.
    const std::vector<int> passing = {EAGAIN, ENOBUFS, ENETUNREACH, EHOSTUNREACH};
    std::atomic<int> sent{0};
    s.audio->set_datagram_sender([&](const UdpSocket& sock, ByteView packet, const std::string& ip, int port) {
        const int k = sent++;
        // sent counts attempts, failed ones too, so k is also the frame number. The failures start
        // at index 2 of the list, as 10 % 4 is 2.
        if (k >= 10 && k < 20) throw std::system_error(passing[k % 4], std::system_category(), "sendto");
        sock.send_to(packet, ip, port);
    });
    s.client->start();
    const auto packets = capture(peer, 30);
    ASSERT_EQ(packets.size(), 30u);
    // At the peer, packet 9 is followed by packet 20, a step of 11. Dropped packets still use up
    // their sequence numbers and their speech, so what follows keeps its place in time.
    EXPECT_EQ(testing::seq_of(packets[10]), static_cast<std::uint16_t>(testing::seq_of(packets[9]) + 11));
    EXPECT_EQ(testing::ts_of(packets[10]), testing::ts_of(packets[9]) + 11 * 160u);
    for (const int i : {0, 9, 10, 29}) {
        const int frame = i < 10 ? i : i + 10;
        const std::span<const std::int16_t> pcm(tone.data() + 160 * frame, 160);
        EXPECT_EQ(testing::payload_of(packets[i]), ulaw_from_pcm16(pcm16_bytes(pcm))) << i;
    }
    EXPECT_EQ(s.audio->dropped_packets(), 10u);
    EXPECT_EQ(s.count_lines("RTP-Paket nicht gesendet (sendto: "), 1);
    EXPECT_EQ(s.count_lines("RTP-Sendung nach Sendefehler beendet: "), 0);
    EXPECT_TRUE(s.client->running());
}

TEST(SipAudioTransmit, WithoutATargetNothingIsSentButTheStreamAdvances) {
    SessionFixture s({{0, PT::PCMU}}, 0, "");
    const std::uint16_t seq0 = s.client->out_sequence;
    s.client->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.client->stop();
    // 200 ms allow for about ten frames, and 5 leaves room for a slow machine. The cast keeps the
    // difference right when the number wraps.
    EXPECT_GE(static_cast<std::uint16_t>(s.client->out_sequence - seq0), 5);
    EXPECT_EQ(s.count_lines("RTP-Sendung gestartet von "), 0);
}

TEST(SipAudioTransmit, StopEndsTheLoopAndDropsWhatIsStillQueued) {
    LoopbackPeer peer;
    SessionFixture s({{0, PT::PCMU}}, peer.port());
    s.audio->out_buffer().write(Bytes(16000, 1));  // 1 s
    s.client->start();
    // One packet proves that sending began, with most of the 50 frames still queued when stop is
    // called.
    ASSERT_TRUE(peer.next());
    s.client->stop();
    EXPECT_EQ(s.audio->out_buffer().pending_seconds(), 0.0);
}

}  // namespace
}  // namespace orvane::telephony
