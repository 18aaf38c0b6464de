/*
 * Checks the receive side of a telephony session, from RTP datagrams to the PCM that its buffer
 * hands out. The SipAudioParse tests call parse directly with hand-built packets, while the
 * SipAudioLoopback tests start the client and send UDP datagrams to its port. A loopback test has
 * to wait on a counter such as received before it reads, because the receive loop runs beside it.
 * Reads then pass the 60 ms playout delay before frames are compared with decoded references, or
 * with zeros for gaps.
 */
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace orvane::telephony {
namespace {

using testing::LoopbackPeer;
using testing::rtp_packet;
using testing::SessionFixture;
using testing::Streamer;
using PT = PayloadType;

// G722 stands first, so a session built from this map runs at 16000 Hz. Number 101 carries key
// events rather than samples.
const PayloadMap kWide{{9, PT::G722}, {8, PT::PCMA}, {0, PT::PCMU}, {101, PT::EVENT}};

Bytes g722_payload(std::uint8_t fill = 0x55) { return Bytes(160, fill); }

// Eleven bytes are one short of the fixed 12-byte RTP header. RTCP is told apart by its second
// byte, where RTP keeps the marker bit and payload type. The log is compared with its earlier
// length because creating the session already writes a line.
TEST(SipAudioParse, ShortDatagramsAndRtcpAreDroppedSilently) {
    SessionFixture s(kWide);
    const auto before = s.log_lines().size();
    s.audio->parse(Bytes(11, 0x80));
    Bytes sr = rtp_packet(0, 1, 2, Bytes(16, 0));
    sr[1] = 200;  // RTCP sender report
    s.audio->parse(sr);
    EXPECT_EQ(s.received, 0);
    EXPECT_EQ(s.log_lines().size(), before);
}

// G.722 decoding carries state from packet to packet, so a repeat or an old packet must not reach
// the decoder. What counts is the distance from the last number modulo 65536: 1 to 32767 is newer,
// 0 is a repeat, 32768 or more is late. From 65535 to 0 the distance is 1, from 100 to 32867 it is
// 32767, and from 100 to 32868 it is 32768, the first one refused.
TEST(SipAudioParse, G722SequenceTrackingDropsRepeatsAndLatePackets) {
    struct Case {
        std::uint16_t last, next;
        bool accepted;
    };
    for (const Case c : {Case{65535, 0, true}, Case{100, 100, false}, Case{100, 99, false},
                         Case{100, 32867, true}, Case{100, 32868, false}}) {
        SessionFixture s(kWide);
        s.audio->parse(rtp_packet(9, c.last, 0, g722_payload()));
        s.audio->parse(rtp_packet(9, c.next, 160, g722_payload()));
        EXPECT_EQ(s.received, c.accepted ? 2 : 1) << c.last << " -> " << c.next;
    }
}

// From 500 to 10 the distance is 65046, which would be dropped as late. Handling a re-INVITE
// forgets the last number, because the far end may restart its stream with unrelated ones.
TEST(SipAudioParse, AReinviteLetsTheNextG722PacketInWhateverItsNumber) {
    SessionFixture s(kWide);
    s.audio->parse(rtp_packet(9, 500, 0, g722_payload()));
    s.audio->apply_reinvite("", 0, {});
    s.audio->parse(rtp_packet(9, 10, 160, g722_payload()));
    EXPECT_EQ(s.received, 2);
}

TEST(SipAudioParse, UnknownPayloadTypesAreReportedOncePerNumber) {
    SessionFixture s(kWide);
    for (int i = 0; i < 3; ++i) {
        s.audio->parse(rtp_packet(18, static_cast<std::uint16_t>(i), 0, Bytes(20, 0)));
        s.audio->parse(rtp_packet(96, static_cast<std::uint16_t>(i), 0, Bytes(20, 0)));
    }
    Bytes bad_version = rtp_packet(18, 9, 0, Bytes(20, 0));
    bad_version[0] = 0x40;
    s.audio->parse(bad_version);
    EXPECT_EQ(s.count_lines("Unbekanntes/ignoriertes RTP-Paket (PT=18): "), 1);
    EXPECT_EQ(s.count_lines("Unbekanntes/ignoriertes RTP-Paket (PT=96): "), 1);
    EXPECT_EQ(s.received, 0);
}

// Buffer positions count 16 kHz samples while the RTP timestamps of both codecs tick at 8000 Hz,
// so a timestamp step counts double. The second packet is 160 ticks on, starts at 320 and ends at
// 640; the G722 packet is 320 ticks on, starts at 640 and ends at 960. latest is thus the position
// just past the newest sample.
TEST(SipAudioParse, NarrowbandAudioInAWidebandCallIsConvertedUp) {
    SessionFixture s(kWide);
    s.audio->parse(rtp_packet(8, 1, 1000, Bytes(160, 0xD5)));
    EXPECT_EQ(s.audio->buffer().latest(), 319);  // the converter starts one sample short
    s.audio->parse(rtp_packet(8, 2, 1160, Bytes(160, 0xD5)));
    EXPECT_EQ(s.audio->buffer().latest(), 320 + 320);
    EXPECT_EQ(s.count_lines("Eingehender RTP-Audiostream erkannt: PCMA (PT=8, 8000 Hz)."), 1);
    s.audio->parse(rtp_packet(9, 3, 1320, g722_payload()));
    EXPECT_EQ(s.count_lines("Eingehender RTP-Audiostream erkannt: G722 (PT=9, 16000 Hz)."), 1);
    EXPECT_EQ(s.audio->buffer().latest(), 960);
}

TEST(SipAudioParse, WidebandAudioInANarrowbandCallIsConvertedDown) {
    SessionFixture s({{8, PT::PCMA}, {9, PT::G722}});
    s.audio->parse(rtp_packet(9, 1, 0, g722_payload()));
    EXPECT_EQ(s.audio->buffer().latest(), 160);
    EXPECT_EQ(s.received, 1);
}

TEST(SipAudioParse, TelephoneEventsGoToTheClientAndABrokenOneIsReportedOnce) {
    SessionFixture s(kWide);
    std::string keys;
    s.client->set_on_dtmf([&](char k) { keys += k; });
    // The payload is event 5, then 0x8A with the end bit and volume 10, then a duration of 160
    // ticks. Senders repeat the end packet, so three with timestamp 800 must give one key. Event
    // 11 with timestamp 960 is the # key.
    for (int i = 0; i < 3; ++i) s.audio->parse(rtp_packet(101, static_cast<std::uint16_t>(i), 800, Bytes{5, 0x8A, 0, 160}));
    s.audio->parse(rtp_packet(101, 4, 960, Bytes{11, 0x8A, 0, 160}));
    EXPECT_EQ(keys, "5#");
    for (int i = 0; i < 3; ++i) s.audio->parse(rtp_packet(101, 9, 0, Bytes{1}));
    EXPECT_EQ(s.count_lines("RTP-Event-Paket (PT=101) ignoriert: "), 1);
    EXPECT_EQ(s.received, 0);
}

// ---------------------------------------------------------------- loopback

// Sends packets at the session, waits until `expected` have been stored.
void deliver(SessionFixture& s, const LoopbackPeer& peer, const std::vector<Bytes>& packets, int expected) {
    for (const auto& p : packets) peer.send(p, s.client->in_port());
    // received is a running total for the session, so expected must include packets from earlier
    // calls, as in 5 and then 11. A failing ASSERT_TRUE leaves just this helper, and the test goes
    // on.
    ASSERT_TRUE(testing::wait_until([&] { return s.received >= expected; })) << s.received;
}

TEST(SipAudioLoopback, PcmuReorderedLostDuplicatedWrappingAndRtcpReadBackInPlace) {
    LoopbackPeer peer;
    SessionFixture s({{0, PT::PCMU}}, peer.port());
    s.client->start();
    // Packet k carries µ-law byte 0x80 + k everywhere; timestamps wrap after packet 1.
    const std::uint32_t ts0 = 0xFFFFFFFFu - 319;
    // ts0 is 2^32 - 320, so packet 1 has timestamp 0xFFFFFF60 and packet 2 has 0.
    auto pkt = [&](int k) {
        return rtp_packet(0, static_cast<std::uint16_t>(k), ts0 + 160u * static_cast<std::uint32_t>(k),
                          Bytes(160, static_cast<std::uint8_t>(0x80 + k)));
    };
    Bytes rtcp = rtp_packet(0, 0, 0, Bytes(16, 0));
    rtcp[1] = 201;
    // order 0, 2, 1, 1 (duplicate), RTCP, 3, (4 lost), 5
    deliver(s, peer, {pkt(0), pkt(2), pkt(1), pkt(1), rtcp, pkt(3), pkt(5)}, 6);
    // The delay is 60 ms: 480 samples at 8000 Hz, or 960 bytes of 16-bit PCM. The six packets
    // counted include the duplicate, since PCMU has no decoder state to protect and a repeat lands
    // on its own timestamp.
    EXPECT_EQ(s.audio->buffer().read(480), Bytes(960, 0));  // the playout delay
    for (int k = 0; k <= 5; ++k) {
        const Bytes want = k == 4 ? Bytes(320, 0) : pcm16_from_ulaw(Bytes(160, static_cast<std::uint8_t>(0x80 + k)));
        EXPECT_EQ(s.audio->buffer().read(160), want) << k;
    }
    EXPECT_EQ(s.audio->foreign_datagrams(), 0u);
}

TEST(SipAudioLoopback, G722ReadsBackTheDecodedStreamWithGapsForLostAndLatePackets) {
    LoopbackPeer peer;
    SessionFixture s(kWide, peer.port());
    s.client->start();
    G722Encoder enc;
    std::vector<Bytes> payloads;
    for (int k = 0; k < 10; ++k) payloads.push_back(enc.encode(testing::sine(320, 16000, 700, 9000, 320 * k)));
    auto pkt = [&](int k) { return rtp_packet(9, static_cast<std::uint16_t>(100 + k), 5000 + 160u * k, payloads[k]); };
    // 4 lost, 6 duplicated, 8 arrives before 7 (7 is then late and dropped)
    deliver(s, peer, {pkt(0), pkt(1), pkt(2), pkt(3), pkt(5), pkt(6), pkt(6), pkt(8), pkt(7), pkt(9)}, 8);
    peer.send(pkt(9), s.client->in_port());  // one more repeat, also dropped
    // A dropped repeat does not raise received, so there is nothing to wait for; the pause gives
    // it time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s.received, 8);

    G722Decoder reference;  // decodes what the session accepted, in that order
    std::map<int, Bytes> want;
    // The reference skips 4 and 7 because its state must follow that of the session's decoder;
    // feeding it a packet the session did not accept would change later output.
    for (int k : {0, 1, 2, 3, 5, 6, 8, 9}) want[k] = reference.decode(payloads[k]);
    EXPECT_EQ(s.audio->buffer().read(960), Bytes(1920, 0));
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(s.audio->buffer().read(320), want.count(k) ? want[k] : Bytes(640, 0)) << k;
    }
    EXPECT_EQ(s.count_lines("Eingehender RTP-Audiostream erkannt: G722 (PT=9, 16000 Hz)."), 1);
    EXPECT_EQ(s.count_lines("Erstes UDP-Paket auf RTP-Port ('127.0.0.1', "), 1);
    EXPECT_EQ(s.count_lines("RTP-Empfang gestartet auf ('127.0.0.1', "), 1);
}

TEST(SipAudioLoopback, PcmaCallReadsBackALaw) {
    LoopbackPeer peer;
    SessionFixture s({{8, PT::PCMA}}, peer.port());
    s.client->start();
    const Bytes alaw = alaw_from_pcm16(pcm16_bytes(testing::sine(160, 8000)));
    deliver(s, peer, {rtp_packet(8, 7, 90, alaw)}, 1);
    s.audio->buffer().read(480);
    EXPECT_EQ(s.audio->buffer().read(160), pcm16_from_alaw(alaw));
}

TEST(SipAudioLoopback, ABackwardTimestampStepIsHeardAgainAfterFivePackets) {
    LoopbackPeer peer;
    SessionFixture s({{0, PT::PCMU}}, peer.port());
    s.client->start();
    std::vector<Bytes> first;
    for (int k = 0; k < 5; ++k) first.push_back(rtp_packet(0, static_cast<std::uint16_t>(k), 8000 + 160u * k, Bytes(160, 0x90)));
    deliver(s, peer, first, 5);
    s.audio->buffer().read(480 + 800);  // all of it played
    std::vector<Bytes> stepped;        // the sender restarts 1 s back in time
    for (int k = 0; k < 6; ++k) stepped.push_back(rtp_packet(0, static_cast<std::uint16_t>(5 + k), 160u * k, Bytes(160, 0xA0)));
    // All eleven packets count as received, though the first four of the new run lie behind the
    // read position and are not heard. The fifth makes the buffer take the new timestamps as its
    // start, so another 480 samples of delay come before it.
    deliver(s, peer, stepped, 11);
    s.audio->buffer().read(480);
    EXPECT_EQ(s.audio->buffer().read(160), pcm16_from_ulaw(Bytes(160, 0xA0)));  // the fifth, re-anchored
    EXPECT_EQ(s.audio->buffer().read(160), pcm16_from_ulaw(Bytes(160, 0xA0)));  // the sixth
}

TEST(SipAudioLoopback, OnlyTheNegotiatedHostAndTheLatchedPortAreHeard) {
    LoopbackPeer peer;
    LoopbackPeer other_port;
    LoopbackPeer other_host("127.0.0.2");
    SessionFixture s({{0, PT::PCMU}}, peer.port());
    s.client->start();
    const int to = s.client->in_port();
    other_host.send(rtp_packet(0, 1, 0, Bytes(160, 0x10)), to);  // never the negotiated host
    Bytes rtcp = rtp_packet(0, 0, 0, Bytes(16, 0));
    rtcp[1] = 200;
    other_port.send(rtcp, to);  // the peer's RTCP port: ignored, and it latches nothing
    deliver(s, peer, {rtp_packet(0, 1, 0, Bytes(160, 0x90))}, 1);  // latches the peer's port
    other_port.send(rtp_packet(0, 2, 160, Bytes(160, 0x10)), to);
    other_host.send(rtp_packet(0, 2, 160, Bytes(160, 0x10)), to);
    ASSERT_TRUE(testing::wait_until([&] { return s.audio->foreign_datagrams() == 3; }));
    deliver(s, peer, {rtp_packet(0, 2, 160, Bytes(160, 0x91))}, 2);
    EXPECT_EQ(s.received, 2);
    s.audio->buffer().read(480);
    EXPECT_EQ(s.audio->buffer().read(160), pcm16_from_ulaw(Bytes(160, 0x90)));
    EXPECT_EQ(s.audio->buffer().read(160), pcm16_from_ulaw(Bytes(160, 0x91)));
    EXPECT_EQ(s.count_lines("RTP-Paket von fremdem Absender "), 1);
    EXPECT_EQ(s.count_lines("Erstes UDP-Paket auf RTP-Port "), 1);

    // A re-INVITE that moves the peer lets a new source port latch.
    s.audio->apply_reinvite("127.0.0.1", other_port.port(), {});
    deliver(s, other_port, {rtp_packet(0, 3, 320, Bytes(160, 0x92))}, 3);
    EXPECT_EQ(s.audio->foreign_datagrams(), 3u);
    EXPECT_EQ(s.count_lines("re-INVITE verarbeitet: RTP-Ziel aktualisiert -> 127.0.0.1:"), 1);
}

// True when one of the next `frames` frames read is µ-law `fill`.
bool heard(SessionFixture& s, std::uint8_t fill, int frames = 25) {
    const Bytes want = pcm16_from_ulaw(Bytes(160, fill));
    for (int i = 0; i < frames; ++i) {
        // Reading consumes the frame, so a search that fails moves the buffer on by frames * 160
        // samples.
        if (s.audio->buffer().read(160) == want) return true;
    }
    return false;
}

// A caller behind address translation may send from a host its SDP did not name. The session takes
// such a source after one second if the SDP host stayed silent, and then both receives from it and
// sends to it.
TEST(SipAudioLoopback, ARelayIsLatchedAfterASecondWithoutTheSdpHostAndIsTheOnlySourceThen) {
    LoopbackPeer sdp_host;  // announced, never sends before the latch
    LoopbackPeer relay("127.0.0.2");
    LoopbackPeer late("127.0.0.3");
    SessionFixture s({{0, PT::PCMU}, {101, PT::EVENT}}, sdp_host.port());
    s.client->start();
    const int to = s.client->in_port();
    const auto t0 = std::chrono::steady_clock::now();
    // The optional lets the test end this stream midway by resetting it.
    std::optional<Streamer> relayed(std::in_place, relay, to, 0x90);
    ASSERT_TRUE(testing::wait_until([&] { return s.audio->latched_source().has_value(); }, 5.0));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    EXPECT_EQ(*s.audio->latched_source(), (UdpAddress{"127.0.0.2", relay.port()}));
    EXPECT_EQ(s.audio->target(), std::make_pair(std::string("127.0.0.2"), relay.port()));
    EXPECT_EQ(s.count_lines("Symmetrisches RTP: von 127.0.0.1 kam nichts; Empfang und Sendung laufen ab jetzt über "
                            "('127.0.0.2', " + std::to_string(relay.port()) + ")."),
              1);
    ASSERT_TRUE(testing::wait_until([&] { return s.received > 5; }));
    s.audio->buffer().read(480);
    EXPECT_TRUE(heard(s, 0x90));
    // The bot's own packets go to the relay.
    const auto back = relay.next();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first.size(), 172u);

    // Later senders, the SDP host among them, are not heard.
    relayed.reset();
    const auto foreign = s.audio->foreign_datagrams();
    {
        Streamer other(late, to, 0x10, 0, 0x9999);
        sdp_host.send(rtp_packet(0, 1, 0, Bytes(160, 0x20)), to);
        ASSERT_TRUE(testing::wait_until([&] { return s.audio->foreign_datagrams() >= foreign + 10; }));
    }
    EXPECT_EQ(*s.audio->latched_source(), (UdpAddress{"127.0.0.2", relay.port()}));
    EXPECT_FALSE(heard(s, 0x10, 60));
    EXPECT_EQ(s.count_lines("Symmetrisches RTP: "), 1);
}

// A foreign stream takes over just when the SDP host has been silent and the packets carry audio
// of a negotiated type. Each case breaks one of these conditions, and the sessions run side by
// side so that the three share one wait.
TEST(SipAudioLoopback, NoLatchOnceTheSdpHostSpokeOrWithoutANegotiatedAudioStream) {
    struct Case {
        const char* name;
        bool sdp_host_first;
        int pt;
        int heard_packets;
    };
    const std::vector<Case> cases = {
        {"the SDP host sent first", true, 0, 1},
        {"a payload type outside the offer", false, 18, 0},
        {"telephone events only", false, 101, 0},
    };
    LoopbackPeer relay("127.0.0.2");
    std::vector<std::unique_ptr<LoopbackPeer>> hosts;
    std::vector<std::unique_ptr<SessionFixture>> sessions;
    std::vector<std::unique_ptr<Streamer>> streams;
    for (const auto& c : cases) {
        hosts.push_back(std::make_unique<LoopbackPeer>());
        sessions.push_back(std::make_unique<SessionFixture>(PayloadMap{{0, PT::PCMU}, {101, PT::EVENT}}, hosts.back()->port()));
        auto& s = *sessions.back();
        s.client->start();
        if (c.sdp_host_first) deliver(s, *hosts.back(), {rtp_packet(0, 1, 0, Bytes(160, 0x90))}, 1);
        streams.push_back(std::make_unique<Streamer>(relay, s.client->in_port(), 0x10, c.pt));
    }
    // Half a second past the latching time.
    ASSERT_TRUE(testing::wait_until([&] { return streams.back()->sent >= 75; }, 10.0));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(sessions[i]->audio->latched_source());
        EXPECT_EQ(sessions[i]->received, cases[i].heard_packets);
        EXPECT_GT(sessions[i]->audio->foreign_datagrams(), 50u);
        EXPECT_EQ(sessions[i]->count_lines("Symmetrisches RTP: "), 0);
    }
    streams.clear();
}

TEST(SipAudioLoopback, AnErrorWhileHandlingAPacketIsLoggedAndTheLoopGoesOn) {
    LoopbackPeer peer;
    auto client = std::make_shared<RtpClient>(PayloadMap{{0, PT::PCMU}}, "127.0.0.1", 0, "127.0.0.1", peer.port());
    std::mutex lock;
    std::vector<std::string> lines;
    std::atomic<int> calls{0};
    // The second argument runs after a packet's samples are stored; here it throws, which must
    // cost neither the samples nor the receive loop.
    auto audio = SipAudio::create(
        client,
        [&] {
            ++calls;
            throw std::runtime_error("kaputt");
        },
        [&](const std::string& l) {
            std::lock_guard g(lock);
            lines.push_back(l);
        });
    client->start();
    for (int k = 0; k < 3; ++k) peer.send(rtp_packet(0, static_cast<std::uint16_t>(k), 160u * k, Bytes(160, 0x90)), client->in_port());
    ASSERT_TRUE(testing::wait_until([&] { return calls == 3; }));
    // lines is read below without the lock, so the receive loop has to be over by then.
    client->stop();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Fehler in SipAudio.parse(): kaputt"), 3);
    EXPECT_EQ(audio->buffer().latest(), 480);  // the samples were stored before the callable failed
}

TEST(SipAudioLoopback, StopEndsTheReceiveLoopPromptly) {
    SessionFixture s({{0, PT::PCMU}});
    s.client->start();
    const auto t0 = std::chrono::steady_clock::now();
    s.client->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(s.count_lines("RTP select()-Fehler"), 0);
    EXPECT_EQ(s.count_lines("RTP-Socketfehler"), 0);
}

}  // namespace
}  // namespace orvane::telephony
