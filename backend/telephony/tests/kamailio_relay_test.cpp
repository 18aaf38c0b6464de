// A caller through kamailio (the PBX of testing/kamailio/) whose media comes
// from a relay, not from the address its SDP announces: the bot latches onto
// the relay, hears it, answers there, and ignores a sender that comes later;
// a re-INVITE to a new address lets go of the relay for that address.
#include "sip_peers.h"

#include "telephony/sip_phone.h"

#include <gtest/gtest.h>

#include <mutex>

namespace orvane::telephony {
namespace {

using testing::LoopbackPeer;
using testing::PeerProcess;
using testing::Streamer;
using testing::free_udp_port;
using testing::read_text;
using testing::wait_until;

// SetUp starts the proxy alone; a test calls start_phone() before it starts its sipp caller. The
// phone's callbacks fill `calls` and the two logs while the test polls them, so each access goes
// through `lock`, here or in the helpers.
class KamailioRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp at once, but TearDown still runs; that is why it tests `phone` and
        // `proxy` for null.
        if (!testing::kamailio_available()) GTEST_SKIP() << "kamailio fehlt";
        if (!testing::on_path("sipp")) GTEST_SKIP() << "sipp fehlt";
        enable_wideband_sip();
        dir = std::filesystem::temp_directory_path() / ("kamailio-relay-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        port = free_udp_port();
        // The port written into the proxy's configuration is the one start_phone() passes to
        // bot_account(), so the two have to come from the same member.
        proxy = testing::start_kamailio(dir, testing::source_dir() + "/testing/kamailio/kamailio.cfg.in",
                                        {{"@PORT@", std::to_string(port)}, {"@PASSWORD@", "geheim"}, {"@BOT_USER@", "bot"}});
    }
    void TearDown() override {
        // The phone stops first, while the proxy still runs, so whatever it sends on stopping has
        // a peer.
        if (phone) phone->stop();
        if (proxy) proxy->end();
    }
    // The bot registered at kamailio; it answers every call, its session's
    // lines go to `session_log`, its BYE's to `bye_log`.
    void start_phone() {
        // Audio is prepared and the call stored before answer(), so the log sink is in place for
        // the whole session and a test that sees an answered call can reach it through call().
        phone = SipPhone::create(testing::bot_account(port), [this](const std::shared_ptr<SipCall>& c) {
            prepare_call_audio(*c, {}, [this](const std::string& line) {
                std::lock_guard guard(lock);
                session_log.push_back(line);
            });
            {
                std::lock_guard guard(lock);
                calls.push_back(c);
            }
            // Called with `lock` released: a session line logged from within answer() would take
            // the same mutex, and std::mutex is not recursive.
            c->answer();
        });
        enable_authenticated_bye(*phone, [this](const std::string& line) {
            std::lock_guard guard(lock);
            bye_log.push_back(line);
        });
        ASSERT_NO_THROW(phone->start()) << read_text(dir / "kamailio.out");
    }
    // The shared pointer is copied under the lock, so the call stays alive for the test however
    // `calls` changes later. Null until the first call has come in.
    std::shared_ptr<SipCall> call() {
        std::lock_guard guard(lock);
        return calls.empty() ? nullptr : calls.front();
    }
    int count_log(const std::string& prefix) {
        std::lock_guard guard(lock);
        return testing::count_with_prefix(session_log, prefix);
    }

    std::filesystem::path dir;
    int port = 0;
    std::unique_ptr<PeerProcess> proxy;
    std::shared_ptr<SipPhone> phone;
    std::mutex lock;
    std::vector<std::shared_ptr<SipCall>> calls;
    std::vector<std::string> session_log;
    std::vector<std::string> bye_log;
};

// True when one of the next frames of the call's playout buffer is µ-law `fill`.
bool heard(SipAudio& audio, std::uint8_t fill, int frames = 50) {
    const Bytes want = pcm16_from_ulaw(Bytes(160, fill));
    for (int i = 0; i < frames; ++i) {
        if (audio.buffer().read(160) == want) return true;
    }
    return false;
}

// True when a packet with speech (not µ-law silence) reaches `peer` within `timeout`.
bool speech_reaches(const LoopbackPeer& peer, double timeout) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < until) {
        auto got = peer.next(0.1);
        if (!got || got->first.size() != 172) continue;
        if (std::any_of(got->first.begin() + 12, got->first.end(), [](std::uint8_t v) { return v != 0xFF; })) return true;
    }
    return false;
}

TEST_F(KamailioRelayTest, MediaFromARelayIsLatchedHeardAndAnsweredAndALaterSenderIgnored) {
    start_phone();

    LoopbackPeer announced;  // what the caller's SDP names; it never sends
    LoopbackPeer relay("127.0.0.2");
    LoopbackPeer later("127.0.0.3");
    // -m 1 ends sipp after one call, so its exit code tells how the scenario went. -timeout with
    // -timeout_error turns a stuck scenario into a failure, and the -key pairs fill in the media
    // address the scenario announces.
    PeerProcess caller({"sipp", "127.0.0.1:" + std::to_string(port), "-sf",
                        testing::source_dir() + "/testing/sipp/caller_speaks.xml", "-i", "127.0.0.1", "-p",
                        std::to_string(free_udp_port()), "-m", "1", "-nostdin", "-timeout", "30", "-timeout_error",
                        "-s", "bot", "-key", "rtp_ip", "127.0.0.1", "-key", "rtp_port", std::to_string(announced.port())},
                       dir / "caller.out");
    ASSERT_TRUE(wait_until([&] { return call() && call()->state() == CallState::ANSWERED; }, 15))
        << read_text(dir / "caller.out") << read_text(dir / "kamailio.out");
    auto audio = call()->audio();
    const int bot_media = call()->rtp_client()->in_port();
    // Checked before the relay sends anything: with no source latched yet, the address from the
    // SDP is the only place the bot can send to.
    ASSERT_TRUE(announced.next()) << "the bot sends to the announced address first";

    const auto t0 = std::chrono::steady_clock::now();
    {
        Streamer relayed(relay, bot_media, 0x90);
        ASSERT_TRUE(wait_until([&] { return audio->latched_source().has_value(); }, 5));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Both bounds matter: the latch must not follow the relay's very first packets, yet it
        // must come soon enough for the caller to be heard. The clock starts just before the
        // relay's stream does.
        EXPECT_GE(took, 1.0);
        EXPECT_LT(took, 2.5);
        EXPECT_EQ(*audio->latched_source(), (UdpAddress{"127.0.0.2", relay.port()}));
        EXPECT_EQ(count_log("Symmetrisches RTP: "), 1);
        // Each pass of heard() drains frames, so repeating it gets past older audio and gives the
        // relay's packets time to arrive.
        ASSERT_TRUE(wait_until([&] { return heard(*audio, 0x90); }, 3)) << "the relay's audio is not heard";

        // The bot's reply goes to the relay.
        audio->out_buffer().write(pcm16_bytes(testing::sine(8000 / 2, 8000)));
        audio->out_buffer().flush();
        EXPECT_TRUE(speech_reaches(relay, 3));
    }
    {
        Streamer other(later, bot_media, 0x10, 0, 0x4242);
        const auto foreign = audio->foreign_datagrams();
        // Ten more foreign packets than before prove that the later sender does reach the session
        // and is turned away. Without this, the next check would also pass if nothing had arrived
        // at all.
        ASSERT_TRUE(wait_until([&] { return audio->foreign_datagrams() >= foreign + 10; }, 5));
        EXPECT_FALSE(heard(*audio, 0x10, 100));
    }
    // The rejected stream must not have moved the latch either.
    EXPECT_EQ(*audio->latched_source(), (UdpAddress{"127.0.0.2", relay.port()}));

    call()->hangup();
    ASSERT_EQ(caller.wait(20), 0) << read_text(dir / "caller.out") << read_text(dir / "kamailio.out");
}

// Follows one call through both states: first latched onto the relay, then moved by signalling.
// The relay keeps its stream open across the change, so the test can tell a released latch from a
// relay that merely fell silent.
TEST_F(KamailioRelayTest, AReInviteToANewAddressReleasesTheLatchedRelay) {
    start_phone();

    LoopbackPeer announced;  // never sends
    LoopbackPeer relay("127.0.0.2");
    LoopbackPeer moved("127.0.0.3");  // where the caller's re-INVITE points, 2 s into the call
    const std::string moved_port = std::to_string(moved.port());
    // Both re-INVITEs of the scenario get the same address, port and direction, so the second one
    // does not move the media again and the checks below can run at any time after the first.
    PeerProcess caller({"sipp", "127.0.0.1:" + std::to_string(port), "-sf", testing::sipp_scenario("reinvite_twice.xml"),
                        "-i", "127.0.0.1", "-p", std::to_string(free_udp_port()), "-m", "1", "-nostdin", "-timeout",
                        "30", "-timeout_error", "-s", "bot", "-key", "rtp_ip", "127.0.0.1", "-key", "rtp_port",
                        std::to_string(announced.port()), "-key", "ip1", "127.0.0.3", "-key", "port1", moved_port,
                        "-key", "dir1", "sendrecv", "-key", "ip2", "127.0.0.3", "-key", "port2", moved_port, "-key",
                        "dir2", "sendrecv"},
                       dir / "caller.out");
    ASSERT_TRUE(wait_until([&] { return call() && call()->state() == CallState::ANSWERED; }, 15))
        << read_text(dir / "caller.out") << read_text(dir / "kamailio.out");
    auto audio = call()->audio();
    const int bot_media = call()->rtp_client()->in_port();
    {
        Streamer relayed(relay, bot_media, 0x90);
        // The latch has to be in place before the re-INVITE comes, or there would be nothing to
        // release.
        ASSERT_TRUE(wait_until([&] { return audio->latched_source().has_value(); }, 5));
        EXPECT_EQ(*audio->latched_source(), (UdpAddress{"127.0.0.2", relay.port()}));

        // The re-INVITE moves the media; the relay, still sending, is no longer heard.
        ASSERT_TRUE(wait_until([&] { return audio->target() == std::make_pair(std::string("127.0.0.3"), moved.port()); }, 5))
            << read_text(dir / "caller.out");
        EXPECT_FALSE(audio->latched_source().has_value());
        Streamer from_moved(moved, bot_media, 0x20, 0, 0x9999);
        EXPECT_TRUE(wait_until([&] { return heard(*audio, 0x20); }, 3)) << "the new address is not heard";
        // Counted afresh after the new address has been heard: the growth then shows that the
        // relay's packets still arrive but are now treated as foreign.
        const auto foreign = audio->foreign_datagrams();
        ASSERT_TRUE(wait_until([&] { return audio->foreign_datagrams() >= foreign + 10; }, 5)) << "the relay is still taken";
        EXPECT_FALSE(heard(*audio, 0x90, 100));
        EXPECT_FALSE(audio->latched_source().has_value()) << "no new latch onto the relay beside the SDP's address";
    }
    audio->out_buffer().write(pcm16_bytes(testing::sine(8000 / 2, 8000)));
    audio->out_buffer().flush();
    EXPECT_TRUE(speech_reaches(moved, 3)) << "the bot's speech goes to the new address";
    ASSERT_EQ(caller.wait(20), 0) << read_text(dir / "caller.out") << read_text(dir / "kamailio.out");
}

// The PBX forwards the bot's authenticated BYE back to itself (the caller's
// Contact names the PBX) and challenges its own copy: the retry is refused.
TEST_F(KamailioRelayTest, AByeRefusedAgainAfterItsDigestRetryIsGivenUpWithItsLine) {
    start_phone();
    PeerProcess caller({"sipp", "127.0.0.1:" + std::to_string(port), "-sf",
                        testing::sipp_scenario("caller_contact_is_pbx.xml"), "-i", "127.0.0.1", "-p",
                        std::to_string(free_udp_port()), "-m", "1", "-nostdin", "-timeout", "20", "-timeout_error", "-s",
                        "bot", "-mp", std::to_string(testing::free_sipp_media_port()), "-key", "codecs", "0 101"},
                       dir / "caller.out");
    // sipp has finished before hangup() is called, so the scenario's exit code says nothing about
    // the BYE; the bot's log and the proxy's output are what show its fate.
    ASSERT_EQ(caller.wait(20), 0) << read_text(dir / "caller.out") << read_text(dir / "kamailio.out");
    ASSERT_TRUE(call());
    call()->hangup();
    // Zero pending BYEs means the bot has stopped trying; reading bye_log earlier could miss its
    // second line.
    ASSERT_TRUE(wait_until([&] { return phone->pending_byes() == 0; }, 10)) << read_text(dir / "kamailio.out");
    {
        std::lock_guard guard(lock);
        // The whole list is compared, so a third line, such as one from another retry, would fail
        // the test as well.
        EXPECT_EQ(bye_log, (std::vector<std::string>{
                                   "SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet.",
                                   "Authentifizierter SIP-BYE fehlgeschlagen: BYE wurde trotz Digest-Authentifizierung "
                                   "abgewiesen."}));
    }
    const std::string pbx = read_text(dir / "kamailio.out");
    // The proxy's own output must mention the authenticated BYE; this ties the refusal to a
    // request that did carry credentials.
    EXPECT_NE(pbx.find("authenticated BYE of the bot"), std::string::npos) << pbx;
}

}  // namespace
}  // namespace orvane::telephony
