// The user agent against sipp: a challenging registrar, callers with each
// codec offer, a re-INVITE to a new address, and a BYE of the bot that the
// peer challenges and checks (sipp's verifyauth).
#include "sip_peers.h"

#include "telephony/sip_phone.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>

namespace orvane::telephony {
namespace {

using testing::PeerProcess;
using testing::free_udp_port;
using testing::free_sipp_media_port;
using testing::read_text;
using testing::sipp_scenario;
using testing::wait_until;

std::vector<std::string> sipp_args(const std::string& scenario, int port, const std::filesystem::path& messages,
                                   std::vector<std::pair<std::string, std::string>> keys) {
    std::vector<std::string> argv = {"sipp", "-sf", sipp_scenario(scenario), "-i", "127.0.0.1", "-p",
                                     std::to_string(port), "-m", "1", "-nostdin", "-timeout", "20", "-timeout_error",
                                     "-trace_msg", "-message_file", messages.string()};
    for (auto& [k, v] : keys) {
        argv.insert(argv.end(), {"-key", k, v});
    }
    return argv;
}

class SippTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::on_path("sipp")) GTEST_SKIP() << "sipp fehlt";
        enable_wideband_sip();
        dir = std::filesystem::temp_directory_path() / ("sipp-" + std::to_string(::getpid()) + "-" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        registrar_port = free_udp_port();
    }
    void TearDown() override {
        if (phone) phone->stop();
    }

    std::unique_ptr<PeerProcess> registrar(const std::string& password, int expires = 300) {
        auto p = std::make_unique<PeerProcess>(
            sipp_args("registrar.xml", registrar_port, dir / "registrar.msg",
                      {{"user", "bot"}, {"password", password}, {"expires", std::to_string(expires)}}),
            dir / "registrar.out");
        // sipp binds within a few milliseconds; the REGISTER is repeated anyway.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return p;
    }

    SipAccount account(const std::string& password) {
        SipAccount a;
        a.server = "127.0.0.1";
        a.port = registrar_port;
        a.user = "bot";
        a.password = password;
        a.local_ip = "127.0.0.1";
        a.local_port = 0;
        return a;
    }

    void start_registered(bool hang_up_after_answer = false) {
        auto reg = registrar("geheim");
        phone = SipPhone::create(account("geheim"), [this, hang_up_after_answer](const std::shared_ptr<SipCall>& call) {
            prepare_call_audio(*call, {}, {});
            {
                std::lock_guard guard(lock);
                calls.push_back(call);
            }
            call->answer();
            (void)hang_up_after_answer;
        });
        enable_authenticated_bye(*phone, [this](const std::string& line) {
            std::lock_guard guard(lock);
            bye_log.push_back(line);
        });
        phone->start();
        ASSERT_EQ(reg->wait(10), 0) << read_text(dir / "registrar.out");
    }
    std::shared_ptr<SipCall> call() {
        std::lock_guard guard(lock);
        return calls.empty() ? nullptr : calls.front();
    }
    // The SDP bodies of the 200 OKs sipp received, in order.
    std::vector<std::string> received_answers(const std::filesystem::path& messages) {
        const std::string log = read_text(messages);
        std::vector<std::string> out;
        std::regex ok(R"(SIP/2\.0 200 OK[\s\S]*?(m=audio [^\r\n]*)[\s\S]*?(a=(sendrecv|sendonly|recvonly|inactive)))");
        for (std::sregex_iterator it(log.begin(), log.end(), ok), end; it != end; ++it) {
            out.push_back((*it)[1].str() + " " + (*it)[2].str());
        }
        return out;
    }

    std::filesystem::path dir;
    int registrar_port = 0;
    std::shared_ptr<SipPhone> phone;
    std::mutex lock;
    std::vector<std::shared_ptr<SipCall>> calls;
    std::vector<std::string> bye_log;
};

TEST_F(SippTest, RegistrationAnswersTheChallengeAndAWrongPasswordIsReported) {
    start_registered();
    EXPECT_EQ(phone->registration_state(), RegistrationState::REGISTERED);
    phone->stop();
    phone.reset();

    auto reg = registrar("richtig");
    auto wrong = SipPhone::create(account("falsch"), {});
    try {
        wrong->start();
        FAIL() << "a wrong password registered";
    } catch (const SipRegistrationError& e) {
        EXPECT_NE(std::string(e.what()).find("403 Forbidden"), std::string::npos) << e.what();
    }
    EXPECT_NE(wrong->registration_error().find("403"), std::string::npos);
}

TEST_F(SippTest, EachCodecOfferIsAnsweredAndAReInviteMovesTheAudioFromTheSamePort) {
    start_registered();
    struct Case {
        std::string offer;
        PayloadType codec;
        int rate;
        std::string answer;
        std::string reinvite_ip, reinvite_dir, reinvite_answer_dir;
    };
    const std::vector<Case> cases = {
        {"9 8 0 101", PayloadType::G722, 16000, "RTP/AVP 9 101", "127.0.0.2", "sendrecv", "sendrecv"},
        {"8 0 101", PayloadType::PCMA, 8000, "RTP/AVP 8 101", "127.0.0.2", "sendrecv", "sendrecv"},
        {"0 8", PayloadType::PCMU, 8000, "RTP/AVP 0", "0.0.0.0", "sendonly", "recvonly"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offer);
        {
            std::lock_guard guard(lock);
            calls.clear();
        }
        const auto messages = dir / ("call" + std::to_string(n++) + ".msg");
        const int media_port = free_sipp_media_port();
        const int new_port = free_udp_port("127.0.0.2");
        PeerProcess caller(
            [&] {
                auto argv = sipp_args("call.xml", free_udp_port(), messages,
                                      {{"codecs", c.offer}, {"reinvite_ip", c.reinvite_ip},
                                       {"reinvite_port", std::to_string(new_port)}, {"reinvite_dir", c.reinvite_dir}});
                argv.insert(argv.begin() + 1, "127.0.0.1:" + std::to_string(phone->local_address().port));
                argv.insert(argv.end(), {"-mp", std::to_string(media_port), "-s", "bot"});
                return argv;
            }(),
            dir / "caller.out");
        ASSERT_EQ(caller.wait(20), 0) << read_text(dir / "caller.out") << read_text(messages);
        ASSERT_TRUE(call());
        EXPECT_EQ(call()->audio()->codec(), c.codec);
        EXPECT_EQ(call()->audio()->rate(), c.rate);
        EXPECT_EQ(call()->state(), CallState::ENDED);
        const std::string port = std::to_string(call()->rtp_client()->in_port());
        const auto answers = received_answers(messages);
        ASSERT_EQ(answers.size(), 2u) << read_text(messages);
        EXPECT_EQ(answers[0], "m=audio " + port + " " + c.answer + " a=sendrecv");
        EXPECT_EQ(answers[1].substr(0, answers[1].find(" RTP")), "m=audio " + port) << "answered from the bound port";
        EXPECT_NE(answers[1].find("a=" + c.reinvite_answer_dir), std::string::npos) << answers[1];
        if (c.reinvite_ip == "0.0.0.0") {
            EXPECT_EQ(call()->audio()->target(), std::make_pair(std::string("127.0.0.1"), media_port)) << "hold keeps the audio";
        } else {
            EXPECT_EQ(call()->audio()->target(), std::make_pair(c.reinvite_ip, new_port));
        }
    }
}

TEST_F(SippTest, TheBotsByeIsRetriedWithDigestWhenTheCallerChallengesIt) {
    start_registered();
    const auto messages = dir / "bye.msg";
    auto argv = sipp_args("call_bot_hangs_up.xml", free_udp_port(), messages, {{"user", "bot"}, {"password", "geheim"}});
    argv.insert(argv.begin() + 1, "127.0.0.1:" + std::to_string(phone->local_address().port));
    argv.insert(argv.end(), {"-mp", std::to_string(free_sipp_media_port()), "-s", "bot"});
    PeerProcess caller(argv, dir / "caller.out");
    ASSERT_TRUE(wait_until([&] { return call() && call()->state() == CallState::ANSWERED; }, 10))
        << read_text(dir / "caller.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the ACK
    call()->hangup();
    ASSERT_EQ(caller.wait(20), 0) << read_text(dir / "caller.out") << read_text(messages);
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(bye_log, (std::vector<std::string>{"SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet."}));
    }
    EXPECT_TRUE(wait_until([&] { return phone->pending_byes() == 0; }));
}

}  // namespace
}  // namespace orvane::telephony
