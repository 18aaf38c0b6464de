// Acceptance with sipp as the caller and as the registrar: calls in a row,
// the caller number from real INVITEs, and offers or answers that fail.
#include "voicebot/voicebot_manager.h"

#include "sip_peers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

namespace orvane::voicebot {
namespace {

using telephony::testing::PeerProcess;
using telephony::testing::free_udp_port;
using telephony::testing::free_sipp_media_port;
using telephony::testing::read_text;
using telephony::testing::wait_until;

std::string scenario(const std::string& name) {
    return telephony::testing::source_dir() + "/backend/voicebot/tests/sipp/" + name;
}

class SippAcceptance : public ::testing::Test {
protected:
    // GoogleTest runs TearDown after a skip in SetUp too, so phone and manager may still be null
    // there and dir may be empty.
    void SetUp() override {
        if (!telephony::testing::on_path("sipp")) GTEST_SKIP() << "sipp fehlt";
        // The process id and the test name keep test processes that run side by side out of each
        // other's directory.
        dir = std::filesystem::temp_directory_path() /
              ("voicebot-sipp-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // The phone stops first so that no further call reaches the manager while its threads are
        // joined. The threads use lock and dialogs of this fixture and must have ended before it
        // goes away.
        if (phone) phone->stop();
        if (manager) manager->join_call_threads();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Builds the manager, registers a real phone with a sipp that plays the registrar, and returns
    // once that registrar has ended. Tests pass `answer` to replace the step that answers a call.
    void start(std::function<void(telephony::SipCall&)> answer = {}) {
        telephony::enable_wideband_sip();
        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        o.answer_call = std::move(answer);
        // The conversation lasts until the caller hangs up.
        o.run_dialog = [this](const std::shared_ptr<VoiceBotCall>& call, const std::string& caller) {
            {
                // The lock covers just the entry. Holding it through the wait below would block
                // callers() and any other call for the whole conversation.
                std::lock_guard g(lock);
                dialogs.push_back({caller, std::this_thread::get_id()});
            }
            // The caller's hang-up shows as a port that is no longer answered; the 10 s limit
            // keeps a lost BYE from blocking the join in TearDown.
            wait_until([&] { return !call->port->answered(); }, 10.0);
        };
        manager = std::make_unique<VoiceBotManager>(o);
        const int registrar_port = free_udp_port();
        // With "-m 1" this sipp ends by itself after one registration, so its exit code below
        // tells whether the phone registered as the scenario demands.
        PeerProcess registrar({"sipp", "-sf", telephony::testing::sipp_scenario("registrar.xml"), "-i", "127.0.0.1", "-p",
                               std::to_string(registrar_port), "-m", "1", "-nostdin", "-timeout", "20", "-timeout_error",
                               "-key", "user", "bot", "-key", "password", "geheim", "-key", "expires", "300"},
                              dir / "registrar.out");
        // Gives sipp time to open its socket before the phone sends its REGISTER.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        telephony::SipAccount account;
        account.server = "127.0.0.1";
        account.port = registrar_port;
        account.user = "bot";
        account.password = "geheim";
        account.local_ip = "127.0.0.1";
        // Port 0 leaves the choice to the system; call() asks the phone for the port it really
        // got.
        account.local_port = 0;
        phone = telephony::SipPhone::create(account, [this](const std::shared_ptr<telephony::SipCall>& call) {
            manager->handle_incoming(call);
        });
        phone->start();
        ASSERT_EQ(registrar.wait(10), 0) << read_text(dir / "registrar.out");
    }

    // Runs one sipp caller to its end; its exit code.
    std::optional<int> call(const std::string& name, std::vector<std::pair<std::string, std::string>> keys,
                            int calls = 1) {
        // "-l 1" allows one call at a time, so with "-m 2" the second INVITE follows the end of
        // the first call. "-trace_msg" writes the SIP messages to caller.msg, where tests look for
        // the response status.
        std::vector<std::string> argv = {"sipp", "127.0.0.1:" + std::to_string(phone->local_address().port), "-sf",
                                         scenario(name), "-i", "127.0.0.1", "-p", std::to_string(free_udp_port()),
                                         "-mp", std::to_string(free_sipp_media_port()), "-s", "bot", "-m",
                                         std::to_string(calls), "-l", "1", "-nostdin", "-timeout", "20",
                                         "-timeout_error", "-trace_msg", "-message_file", (dir / "caller.msg").string()};
        // Each pair becomes a "-key" argument, which fills the placeholder of that name in the
        // scenario.
        for (auto& [k, v] : keys) argv.insert(argv.end(), {"-key", k, v});
        PeerProcess caller(argv, dir / "caller.out");
        return caller.wait(20);
    }
    std::string caller_log() { return read_text(dir / "caller.out") + read_text(dir / "caller.msg"); }
    // Copies the caller texts under the lock, in the order in which the conversations began.
    std::vector<std::string> callers() {
        std::lock_guard g(lock);
        std::vector<std::string> out;
        for (const auto& d : dialogs) out.push_back(d.caller);
        return out;
    }
    // sipp can end before the call thread has finished its own tidying, so the manager is polled
    // for up to 5 s instead of being checked once.
    bool calls_tidied() {
        return wait_until([&] { return manager->active_calls() == 0 && manager->active_call_ids().empty(); }, 5.0);
    }

    struct Dialog {
        std::string caller;
        std::thread::id thread;
    };
    std::filesystem::path dir;
    std::unique_ptr<VoiceBotManager> manager;
    std::shared_ptr<telephony::SipPhone> phone;
    // Guards dialogs, which the call threads fill and the test thread reads.
    std::mutex lock;
    std::vector<Dialog> dialogs;
};

TEST_F(SippAcceptance, TwoCallsInARowEachGetTheirOwnThread) {
    start();
    ASSERT_EQ(call("caller.xml", {{"from", "\"Erika Muster\" <sip:0301234567@127.0.0.1>"},
                                  {"contact", "<sip:0301234567@127.0.0.1>"},
                                  {"codecs", "9 8 0"}},
                   2),
              0)
        << caller_log();
    // Once no call is active both conversations are over, so the entries read below are complete.
    ASSERT_TRUE(calls_tidied());
    std::lock_guard g(lock);
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_NE(dialogs[0].thread, dialogs[1].thread);
    EXPECT_EQ(dialogs[0].caller, "Erika Muster (0301234567)");
}

TEST_F(SippAcceptance, CallerNumberTable) {
    start();
    struct Row {
        std::string from, contact, expected;
    };
    // The expected texts show the order of choice. A usable name and number from From are
    // combined; a From without a user part leaves the name alone; "Anonymous" and "unknown" do not
    // count as names. With a tel: From the number comes from the sip: Contact. A sips: number in
    // From with a tel: Contact yields neither, hence "Unbekannt".
    const std::vector<Row> rows = {
        {"\"Erika Muster\" <sip:0301234567@127.0.0.1>", "<sip:0301234567@127.0.0.1>", "Erika Muster (0301234567)"},
        {"<sip:+49301234567@127.0.0.1>", "<sip:0409876@127.0.0.1>", "+49301234567"},
        {"\"Erika Muster\" <sips:127.0.0.1>", "<sip:0409876@127.0.0.1>", "Erika Muster"},
        {"\"Anonymous\" <sip:0301234567@127.0.0.1>", "<sip:x@127.0.0.1>", "0301234567"},
        {"\"unknown\" <tel:+4930>", "<sip:0409876@127.0.0.1:5060>", "0409876"},
        {"<sips:0301234567@127.0.0.1>", "<tel:+4930>", "Unbekannt"},
    };
    std::vector<std::string> expected;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.from);
        // Each call has ended before the next row starts, so the conversations are recorded in row
        // order and can be compared as a whole list.
        ASSERT_EQ(call("caller.xml", {{"from", r.from}, {"contact", r.contact}, {"codecs", "8"}}), 0) << caller_log();
        expected.push_back(r.expected);
    }
    EXPECT_EQ(callers(), expected);
    EXPECT_TRUE(calls_tidied());
}

TEST_F(SippAcceptance, G729OnlyOfferGets488AndLeavesNoEntry) {
    start();
    // Payload type 18 is G.729. Exit code 0 shows that the scenario ran as written; the message
    // trace then shows which status was sent.
    ASSERT_EQ(call("turned_away.xml", {{"codecs", "18"}}), 0) << caller_log();
    EXPECT_NE(read_text(dir / "caller.msg").find("SIP/2.0 488"), std::string::npos);
    EXPECT_TRUE(manager->active_call_ids().empty());
    // No recorded caller means that run_dialog was not entered for the refused offer.
    EXPECT_TRUE(callers().empty());
}

TEST_F(SippAcceptance, ThrowingAnswerGets500) {
    start([](telephony::SipCall&) { throw std::runtime_error("Antwort scheitert"); });
    ASSERT_EQ(call("turned_away.xml", {{"codecs", "8"}}), 0) << caller_log();
    EXPECT_NE(read_text(dir / "caller.msg").find("SIP/2.0 500"), std::string::npos);
    EXPECT_TRUE(manager->active_call_ids().empty());
    EXPECT_TRUE(callers().empty());
    // Checked besides the active calls: the failed answer must not leave a call thread behind
    // either.
    EXPECT_EQ(manager->call_threads(), 0u);
}

}  // namespace
}  // namespace orvane::voicebot
