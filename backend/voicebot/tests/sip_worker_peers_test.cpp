// The SIP worker with the user agent of this build against kamailio as the
// practice's PBX (testing/kamailio/) and a sipp caller: digest registration,
// a rejected password, the raw trace with masked credentials, and the bot's
// BYE retried with digest after the PBX's 401.
#include "kamailio_pbx.h"
#include "worker_fixture.h"

namespace orvane::voicebot {
namespace {

using namespace voicebot::testing;
using telephony::testing::PeerProcess;
using telephony::testing::free_udp_port;
using telephony::testing::free_sipp_media_port;
using telephony::testing::read_text;

// Runs the inherited worker tests against a live PBX process, a new one for each test with its own
// directory and port. The PBX knows the account ki_bot with the password geheim, so a test picks
// success or rejection purely by the password it gives pbx_config().
class SipWorkerPeers : public SipWorker {
protected:
    void SetUp() override {
        SipWorker::SetUp();
        // GTEST_SKIP returns from SetUp here, so no PBX is started and the test body is not run.
        // TearDown still runs, and copes because hangers is empty and resetting a null pointer
        // does nothing.
        if (!sip_peers_available()) GTEST_SKIP() << "kamailio oder sipp fehlt";
        dir = home() / "pbx";
        pbx = std::make_unique<KamailioPbx>(dir, "ki_bot", "geheim");
        pbx_port = pbx->port();
        real_phone = true;
        // The call side's stand-in: answer, then hang up from a thread of
        // the test's own, as a call thread would.
        incoming_call = [this](VoiceBotManager& m, const std::shared_ptr<telephony::SipCall>& call) {
            auto bot_call = VoiceBotCall::of_sip_call(call);
            m.prepare_call_audio(*bot_call);
            call->answer();
            std::lock_guard g(calls_lock);
            // The thread holds its own reference to the call, so the call outlives this callback
            // until hangup() has returned.
            hangers.emplace_back([call] {
                std::this_thread::sleep_for(500ms);
                call->hangup();
            });
        };
    }
    // The order matters: the hang-up threads are joined first, because destroying a joinable
    // std::thread ends the process. The manager goes before the PBX, so that a worker still
    // registered has a server to sign off from.
    void TearDown() override {
        {
            std::lock_guard g(calls_lock);
            for (auto& t : hangers) t.join();
            hangers.clear();
        }
        manager.reset();
        pbx.reset();
        SipWorker::TearDown();
    }

    std::shared_ptr<VoiceBotConfigModel> pbx_config(const std::string& password) const {
        auto c = config();
        c->sipPort = pbx_port;
        c->sipPassword = password;
        return c;
    }
    // Each entry gets its own line end, so one search string can span a trace heading and the
    // first line of the SIP message below it.
    std::string log_text() const {
        std::string all;
        for (const auto& l : manager->logs()) all += l + "\n";
        return all;
    }

    fs::path dir;
    int pbx_port = 0;
    std::unique_ptr<KamailioPbx> pbx;
    std::mutex calls_lock;
    std::vector<std::thread> hangers;
};

// One manager goes through both runs, so the second start also shows that the error state of the
// first does not block a new registration.
TEST_F(SipWorkerPeers, WrongPasswordFailsThenACallEndsWithAnAuthenticatedBye) {
    make_manager();
    // kamailio binds within a few milliseconds; the REGISTER is repeated.
    ASSERT_TRUE(manager->start(pbx_config("falsch")));
    ASSERT_TRUE(wait_until([&] { return !manager->worker_alive(); }, 15s));
    EXPECT_EQ(manager->status(), "error") << log_text();
    EXPECT_NE(manager->error_message().find("401"), std::string::npos) << manager->error_message();
    EXPECT_FALSE(logged("SIP-Konto verbunden. Anrufannahme aktiv."));

    ASSERT_TRUE(manager->start(pbx_config("geheim")));
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }, 15s)) << log_text() << pbx->output();
    EXPECT_TRUE(logged("[DEBUG] SIP-Logging aktiv: 1 Socket(s) erfolgreich überwacht."));

    const auto messages = dir / "caller.msg";
    // With -m 1 sipp places a single call, and its exit code tells whether the scenario went
    // through. Its own limit of 20 seconds, an error through -timeout_error, comes before the 25
    // seconds of wait(), so a stuck call ends with sipp's traces written.
    PeerProcess caller({"sipp", "127.0.0.1:" + std::to_string(pbx_port), "-sf",
                        bot_sipp_scenario("caller_bot_hangs_up.xml"), "-i",
                        "127.0.0.1", "-p", std::to_string(free_udp_port()), "-m", "1", "-nostdin", "-timeout", "20",
                        "-timeout_error", "-trace_msg", "-message_file", messages.string(), "-s", "ki_bot", "-mp",
                        std::to_string(free_sipp_media_port()), "-key", "codecs", "0 101"},
                       dir / "caller.out");
    ASSERT_EQ(caller.wait(25), 0) << read_text(dir / "caller.out") << read_text(messages) << log_text();
    // The caller's exit says nothing about when the worker logs this line, so it is polled for.
    ASSERT_TRUE(wait_until([&] { return logged("[DEBUG] SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet."); }))
        << log_text();

    const std::string log = log_text();
    const std::string sent = std::string(kSipTraceSent) + " (('127.0.0.1', " + std::to_string(pbx_port) + ")):\n";
    const std::string received = std::string(kSipTraceReceived) + " (('127.0.0.1', " + std::to_string(pbx_port) + ")):\n";
    EXPECT_NE(log.find(received + "INVITE sip:ki_bot@"), std::string::npos) << log;
    EXPECT_NE(log.find(sent + "SIP/2.0 200 OK"), std::string::npos);
    EXPECT_NE(log.find(sent + "BYE sip:"), std::string::npos);
    EXPECT_NE(log.find(received + "SIP/2.0 401"), std::string::npos);
    // The leading line break pins the match to the start of a header. The masked header must be
    // there and no digest response may be left anywhere in the log.
    EXPECT_NE(log.find("\r\nAuthorization: Digest ***"), std::string::npos) << log;
    EXPECT_EQ(log.find("response=\""), std::string::npos) << log;
    EXPECT_EQ(log.find(sent + "REGISTER"), std::string::npos);
    // kamailio saw the challenge answered.
    EXPECT_NE(pbx->output().find("authenticated BYE of the bot"), std::string::npos);

    const auto before_stop = std::chrono::steady_clock::now();
    manager->stop();
    ASSERT_TRUE(wait_until([&] { return logged("SIP-Client abgemeldet."); }, 1500ms)) << log_text();
    // The clock was read before stop(), so the time spent inside stop() counts too: 400 ms there
    // and 1200 ms of polling would pass the wait above but fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 1500ms);
    // The deregistration's own answers are traced as received; the REGISTER itself is not.
    ASSERT_TRUE(wait_until([&] { return !manager->worker_alive(); }));
    // Looked for only after the worker has ended, when it can add no more trace lines.
    EXPECT_EQ(log_text().find(sent + "REGISTER"), std::string::npos);
}

}  // namespace
}  // namespace orvane::voicebot
