// The pre-warm of a call against a language-model server whose answer never
// ends, in a real backend registered with kamailio and called by sipp. The
// pre-warm is not cancelled with its call; its bounds end it. The test runs
// in a network of its own, as the bot's SIP port is fixed.
#include "kamailio_pbx.h"
#include "app_routes_polls.h"
#include "peer_backend_rig.h"

#include "orvane/testing/fake_llm.h"
#include "orvane/testing/private_network.h"

namespace orvane::voicebot {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orvane::testing::RoutePolls;
using testing::expect_app_routes_answered;

class PrewarmCall : public testing::PeerBackendTest {
protected:
    void SetUp() override {
        // Before any thread or process: the whole test gets its own loopback.
        if (const std::string why = orvane::testing::enter_private_network(); !why.empty()) GTEST_SKIP() << why;
        PeerBackendTest::SetUp();
        // Missing tools skip the test. GoogleTest runs TearDown after a skip as well, so the
        // pointers may still be null there, where reset() does nothing.
        if (!testing::sip_peers_available()) GTEST_SKIP() << "kamailio oder sipp fehlt";
        // User and password must be the ones the test passes to start_bot, or the bot cannot
        // register.
        pbx = std::make_unique<testing::KamailioPbx>(home() / "pbx", "ki_bot", "geheim");
        llm = std::make_unique<orvane::testing::FakeLlm>(home() / "fake-llm");
        llm->set_routes(Json{{"GET /api/tags", {{"json", {{"models", Json::array({{{"name", "qwen2.5:7b"}}})}}}}},
                             {"POST /api/chat", {{"endless", true}}}});
        // An ASSERT inside start_backend only leaves that function. This wrapper carries the
        // failure on, so the test body does not run without a backend.
        ASSERT_NO_FATAL_FAILURE(start_backend());
    }
    void TearDown() override {
        // The backend goes first, while the language-model server and the PBX it talks to are
        // still there.
        backend.reset();
        llm.reset();
        pbx.reset();
        PeerBackendTest::TearDown();
    }
    // A silent caller through the PBX who hangs up after `hold_ms`.
    std::unique_ptr<telephony::testing::PeerProcess> call(int hold_ms, const std::string& name) const {
        // One call (-m 1), held for the time given to -d. After 60 s sipp gives up, and
        // -timeout_error makes that a failure, so the exit status tells whether the call went
        // through. Output goes to a file named after the call, so two calls in one test need
        // different names.
        return std::make_unique<telephony::testing::PeerProcess>(
            std::vector<std::string>{"sipp", "127.0.0.1:" + std::to_string(pbx->port()), "-sf",
                                     testing::bot_sipp_scenario("caller_waits_and_hangs_up.xml"), "-i", "127.0.0.1", "-p",
                                     std::to_string(telephony::testing::free_udp_port()), "-m", "1", "-d",
                                     std::to_string(hold_ms), "-nostdin", "-timeout", "60", "-timeout_error", "-s", "ki_bot",
                                     "-key", "rtp_ip", "127.0.0.1", "-key", "rtp_port",
                                     std::to_string(telephony::testing::free_udp_port())},
            home() / (name + ".out"));
    }
    std::unique_ptr<testing::KamailioPbx> pbx;
    std::unique_ptr<orvane::testing::FakeLlm> llm;
};

TEST_F(PrewarmCall, AnAnswerThatNeverEndsIsCutAtItsBoundAndTheNextCallPrewarms) {
    // The model is the one the fake server lists, and the texts the bot would speak by itself are
    // left empty.
    ASSERT_NO_FATAL_FAILURE(start_bot({{"llmUrl", llm->url()},
                                       {"llmModel", "qwen2.5:7b"},
                                       {"sipHost", "127.0.0.1"},
                                       {"sipPort", pbx->port()},
                                       {"sipUser", "ki_bot"},
                                       {"sipPassword", "geheim"},
                                       {"appointmentDbPath", (home() / "termine.db").string()},
                                       {"greetingText", ""},
                                       {"waitText", ""},
                                       {"thinkText", ""},
                                       {"successText", ""}}));
    // A call placed before the bot is running would find nobody to answer it, so the test goes no
    // further without it.
    ASSERT_TRUE(wait_for([&] { return status()["status"] == "running"; }, 90s)) << bot_log() << pbx->output();

    // The high-water mark never falls while the process lives, so a reading after the call still
    // shows a peak whose memory has been freed since.
    const long hwm_before = hwm_kib();
    // The whole message is compared, as it names the bound that ended the answer: its size, not a
    // lost connection.
    const std::string failed = "LLM-Vorwärmen fehlgeschlagen; erste Antwort startet etwas später: Antwort von " +
                               llm->url("/api/chat") + " ist größer als 4 MiB; abgebrochen.";
    {
        // Set up before the call and checked after its end, so the watch spans the time in which
        // the endless answer is read.
        RoutePolls watch(backend->port());
        auto caller = call(6000, "caller");
        // The wait may outlast the 6 s call, because the pre-warm carries on after the hang-up
        // until it meets its bound.
        EXPECT_TRUE(wait_for([&] { return bot_logged(failed); }, 30s)) << bot_log();
        EXPECT_EQ(caller->wait(60), 0) << telephony::testing::read_text(home() / "caller.out");
        {
            SCOPED_TRACE("an endless pre-warm answer");
            expect_app_routes_answered(watch, *backend);
        }
    }
    // The memory readings and the second call need the same process, still alive.
    ASSERT_TRUE(testing::process_alive(backend->pid()));
    const long grown = hwm_kib() - hwm_before;
    std::printf("call with an endless pre-warm answer: peak resident +%ld KiB (VmHWM %ld KiB, VmRSS %ld KiB after)\n", grown,
                hwm_kib(), rss_kib());
    // 64 MiB in KiB. The answer is cut at 4 MiB, which leaves the rest for the call itself; an
    // unbounded read would go past it.
    EXPECT_LT(grown, 64 * 1024) << "KiB";
    EXPECT_EQ(status()["status"], "running");

    // An honest server for the next call: its pre-warm succeeds.
    llm->set_routes(Json{{"POST /api/chat", {{"json", {{"done", true}, {"prompt_eval_duration", 400000000}}}}}});
    auto caller = call(3000, "second");
    // The server reports nanoseconds: 400000000 are the 0.40 s in the line. The total time before
    // it varies from run to run, so the text begins after that number.
    EXPECT_TRUE(wait_for([&] { return bot_logged("s (Prompt-Auswertung 0.40 s)."); }, 30s)) << bot_log();
    EXPECT_EQ(caller->wait(60), 0) << telephony::testing::read_text(home() / "second.out");
    ASSERT_EQ(post("/api/voicebot/stop", Json::object()).first, 200);
}

}  // namespace
}  // namespace orvane::voicebot
