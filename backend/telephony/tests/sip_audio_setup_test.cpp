/*
 * Checks how a session is set up from the payload types a caller offers: the codec choice, the
 * sample rate that follows from it, the log line and the refusals. The tests build a client and a
 * SipAudio on top of it, mostly through SessionFixture, and inspect both, because creating the
 * audio writes its choice back into the client. The last test covers the client's life cycle of
 * bind, start and stop.
 */
#include "session_fixture.h"

#include <gtest/gtest.h>

namespace orvane::telephony {
namespace {

using testing::SessionFixture;
using PT = PayloadType;

struct SetupCase {
    PayloadMap offer;
    PT codec;
    int rate;
    PacketEncoder encoder;
    PayloadMap kept;
};

// Offer order decides: with PCMA ahead of G722 the session runs at 8000 Hz, yet G722 stays in the
// map since it can still be received. GSM is dropped, so PCMU is chosen though it comes second.
TEST(SipAudioSetup, ChoosesTheFirstOfferedCodecAndKeepsWhatItCanHandle) {
    const std::vector<SetupCase> cases = {
        {{{9, PT::G722}, {8, PT::PCMA}, {101, PT::EVENT}}, PT::G722, 16000, PacketEncoder::G722,
         {{9, PT::G722}, {8, PT::PCMA}, {101, PT::EVENT}}},
        {{{8, PT::PCMA}, {9, PT::G722}}, PT::PCMA, 8000, PacketEncoder::PCMA, {{8, PT::PCMA}, {9, PT::G722}}},
        {{{3, PT::GSM}, {0, PT::PCMU}}, PT::PCMU, 8000, PacketEncoder::PCMU, {{0, PT::PCMU}}},
    };
    for (const auto& c : cases) {
        SessionFixture s(c.offer);
        EXPECT_EQ(s.audio->codec(), c.codec);
        EXPECT_EQ(s.audio->rate(), c.rate);
        EXPECT_EQ(s.audio->buffer().rate(), c.rate);
        EXPECT_EQ(s.audio->out_buffer().rate(), c.rate);
        // 60 ms is 960 samples at 16000 Hz and 480 at 8000 Hz.
        EXPECT_EQ(s.audio->buffer().delay_samples(), c.rate * 60 / 1000);
        EXPECT_EQ(s.client->preference(), c.codec);
        EXPECT_EQ(s.client->packet_encoder(), c.encoder);
        EXPECT_EQ(s.client->assoc(), c.kept);
        EXPECT_EQ(s.audio->receive_map(), c.kept);
        EXPECT_EQ(s.audio->encode_silence().size(), 160u);
    }
}

TEST(SipAudioSetup, LogsTheWholeOfferAndTheChoice) {
    SessionFixture s({{3, PT::GSM}, {8, PT::PCMA}}, 40000);
    EXPECT_EQ(s.log_lines(), std::vector<std::string>{
                                 "SIP-Angebot: [3:GSM, 8:PCMA] -> Ausgehend gewählt: PCMA (8000 Hz), Ziel 127.0.0.1:40000."});
}

TEST(SipAudioSetup, AnOfferWithoutATelephoneCodecLeavesTheClientUnchanged) {
    for (const PayloadMap& offer : {PayloadMap{{101, PT::EVENT}}, PayloadMap{}}) {
        auto client = std::make_shared<RtpClient>(offer, "127.0.0.1", 0, "127.0.0.1", 9);
        int logged = 0;
        try {
            SipAudio::create(client, [] {}, [&](const std::string&) { ++logged; });
            FAIL();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Kein unterstuetzter SIP-Audiocodec angeboten: ", 0), 0u);
        }
        // A refusal must come before the client is changed or a line is logged.
        EXPECT_EQ(client->assoc(), offer);
        EXPECT_EQ(logged, 0);
        EXPECT_THROW(client->start(), std::logic_error);  // no media installed
    }
}

TEST(SipAudioSetup, AFailingLogCallableDoesNotDisturbTheSession) {
    auto client = std::make_shared<RtpClient>(PayloadMap{{0, PT::PCMU}}, "127.0.0.1", 0, "127.0.0.1", 9);
    // The callable throws on the setup line already, and neither creation nor parsing may fail for
    // it.
    auto audio = SipAudio::create(client, [] {}, [](const std::string&) { throw std::runtime_error("log"); });
    audio->parse(testing::rtp_packet(0, 1, 0, Bytes(160, 0xFF)));
    EXPECT_EQ(audio->buffer().latest(), 160);
}

TEST(SipAudioSetup, OnlyPcmaAndPcmuSwitchIntoEachOther) {
    SessionFixture narrow({{8, PT::PCMA}, {0, PT::PCMU}});
    narrow.audio->switch_codec(PT::PCMU);
    EXPECT_EQ(narrow.audio->codec(), PT::PCMU);
    EXPECT_EQ(narrow.client->packet_encoder(), PacketEncoder::PCMU);
    EXPECT_EQ(narrow.audio->encode_silence(), Bytes(160, 0xFF));
    // PCMA and PCMU both run at 8000 Hz, so switching between them leaves the buffers valid. G722
    // would change the rate, so it is refused in both directions and the codec stays.
    EXPECT_THROW(narrow.audio->switch_codec(PT::G722), std::invalid_argument);
    SessionFixture wide({{9, PT::G722}, {8, PT::PCMA}});
    EXPECT_THROW(wide.audio->switch_codec(PT::PCMA), std::invalid_argument);
    EXPECT_EQ(wide.audio->codec(), PT::G722);
}

TEST(SipAudioSetup, IsTransmittingWhileAudioIsQueued) {
    SessionFixture s({{9, PT::G722}});
    EXPECT_FALSE(s.audio->is_transmitting_audio());
    s.audio->out_buffer().write(Bytes(640, 1));
    EXPECT_TRUE(s.audio->is_transmitting_audio());
    s.audio->out_buffer().clear();
    EXPECT_FALSE(s.audio->is_transmitting_audio());
}

}  // namespace
}  // namespace orvane::telephony

namespace orvane::telephony {
namespace {

TEST(RtpClient, BindsBeforeStartSoTheAnswerCanNameThePort) {
    testing::SessionFixture s({{0, PayloadType::PCMU}});
    EXPECT_EQ(s.client->in_port(), 0);
    s.client->bind();
    const int port = s.client->in_port();
    EXPECT_GT(port, 0);
    // start keeps a port that bind has already taken, and refuses a second start while running.
    s.client->start();
    EXPECT_EQ(s.client->in_port(), port);
    EXPECT_THROW(s.client->start(), std::logic_error);
    EXPECT_THROW(SipAudio::create(s.client, [] {}), std::logic_error);  // media of a running call stays
    s.client->stop();
    // A second stop does nothing, so callers need not track whether the client has already ended.
    s.client->stop();
    EXPECT_FALSE(s.client->running());
}

}  // namespace
}  // namespace orvane::telephony
