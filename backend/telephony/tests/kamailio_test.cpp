// kamailio as registrar (digest, short lifetimes) and record-routing proxy
// between a sipp caller and the bot.
#include "sip_peers.h"

#include "telephony/sip_phone.h"

#include <gtest/gtest.h>

#include <mutex>

namespace orvane::telephony {
namespace {

using testing::PeerProcess;
using testing::free_udp_port;
using testing::free_sipp_media_port;
using testing::read_text;

// Tests get their phones from phone(), which does not start them; `phones` keeps each one for
// TearDown, while `calls` is filled by the phones' callbacks under `lock`.
class KamailioTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::kamailio_available()) GTEST_SKIP() << "kamailio fehlt";
        if (!testing::on_path("sipp")) GTEST_SKIP() << "sipp fehlt";
        enable_wideband_sip();
        dir = std::filesystem::temp_directory_path() / ("kamailio-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        port = free_udp_port();
        // The registrar is configured to grant 4 s at most, far below the 60 s the phones ask for.
        proxy = testing::start_kamailio(dir, testing::source_dir() + "/backend/telephony/tests/kamailio/kamailio.cfg.in",
                                        {{"@PORT@", std::to_string(port)}, {"@PASSWORD@", "geheim"}, {"@MAX_EXPIRES@", "4"}});
    }
    void TearDown() override {
        for (auto& p : phones) p->stop();
        if (proxy) proxy->end();
    }

    // The password is the one thing that varies: "geheim" matches the proxy's, any other is
    // refused. The phone comes back unstarted, so a test can watch start() succeed or throw.
    std::shared_ptr<SipPhone> phone(const std::string& password) {
        SipAccount a;
        a.server = "127.0.0.1";
        a.port = port;
        a.user = "bot";
        a.password = password;
        a.local_ip = "127.0.0.1";
        a.local_port = 0;
        // Longer than the registrar allows on purpose: a phone that timed its refresh by this
        // value instead of the granted one would lose its registration.
        a.expires = 60;
        auto p = SipPhone::create(a, [this](const std::shared_ptr<SipCall>& call) {
            prepare_call_audio(*call, {}, {});
            {
                std::lock_guard guard(lock);
                calls.push_back(call);
            }
            // Outside the locked block, so nothing that answer() sets off can block on the mutex
            // held here.
            call->answer();
        });
        phones.push_back(p);
        return p;
    }

    std::filesystem::path dir;
    int port = 0;
    std::unique_ptr<PeerProcess> proxy;
    std::vector<std::shared_ptr<SipPhone>> phones;
    std::mutex lock;
    std::vector<std::shared_ptr<SipCall>> calls;
};

TEST_F(KamailioTest, RegistersRefreshesInTimeAndTakesACallThroughTheProxy) {
    auto bot = phone("geheim");
    ASSERT_NO_THROW(bot->start()) << read_text(dir / "kamailio.out");

    // Granted 4 s: without a timely refresh the bot would be gone by now.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(bot->registration_state(), RegistrationState::REGISTERED);

    const auto messages = dir / "call.msg";
    // Used for sipp's media and again for the re-INVITE, so the re-INVITE repeats the address
    // already in use instead of moving the stream.
    const int media_port = free_sipp_media_port();
    // The codecs are offered in this order: 9 is G.722, 8 A-law, 0 µ-law. G.722 comes first, and
    // the check on codec() expects it to be chosen.
    PeerProcess caller({"sipp", "127.0.0.1:" + std::to_string(port), "-sf", testing::sipp_scenario("call.xml"), "-i",
                        "127.0.0.1", "-p", std::to_string(free_udp_port()), "-m", "1", "-nostdin", "-timeout", "20",
                        "-timeout_error", "-trace_msg", "-message_file", messages.string(), "-s", "bot", "-mp",
                        std::to_string(media_port), "-key", "codecs", "9 8 0 101", "-key", "reinvite_ip", "127.0.0.1",
                        "-key", "reinvite_port", std::to_string(media_port), "-key", "reinvite_dir", "sendrecv"},
                       dir / "caller.out");
    ASSERT_EQ(caller.wait(20), 0) << read_text(dir / "caller.out") << read_text(messages)
                                  << read_text(dir / "kamailio.out");
    std::lock_guard guard(lock);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->audio()->codec(), PayloadType::G722);
    // Since the proxy stays in the dialog's route, the call's peer has the proxy's port and not
    // the one sipp was given with -p.
    EXPECT_EQ(calls[0]->peer().port, port) << "the dialog runs through the proxy";
    EXPECT_EQ(calls[0]->state(), CallState::ENDED);
}

TEST_F(KamailioTest, AWrongPasswordIsReportedToTheCaller) {
    auto bot = phone("falsch");
    // A try block instead of EXPECT_THROW, because the text of the exception is checked too;
    // FAIL() catches a start() that returns normally.
    try {
        bot->start();
        FAIL() << "registered with a wrong password";
    } catch (const SipRegistrationError& e) {
        EXPECT_NE(std::string(e.what()).find("401"), std::string::npos) << e.what();
    }
    // The failure must also be readable from the phone afterwards, as a state and a German text,
    // for code that did not see the exception.
    EXPECT_EQ(bot->registration_state(), RegistrationState::UNREGISTERED);
    EXPECT_NE(bot->registration_error().find("Zugangsdaten abgelehnt"), std::string::npos);
}

}  // namespace
}  // namespace orvane::telephony
