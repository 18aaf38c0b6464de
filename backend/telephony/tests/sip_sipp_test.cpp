// The user agent against sipp: a challenging registrar, callers with each
// codec offer, a re-INVITE to a new address, and a BYE of the bot that the
// peer challenges and checks (sipp's verifyauth); offers as softphones make
// them (telephone events at several rates, SRTP, more than one media line),
// rport, and a CANCEL that crosses the 200 OK.
#include "sip_peers.h"

#include "telephony/sip_phone.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <sstream>

namespace orvane::telephony {
namespace {

using testing::PeerProcess;
using testing::free_udp_port;
using testing::free_sipp_media_port;
using testing::read_text;
using testing::sipp_scenario;
using testing::wait_until;

// Command line for one sipp run. It handles a single call and exits, and with -timeout_error a run
// that hangs for 20 seconds ends with an error code, so the tests can take the exit code as the
// verdict. The message file is what received_answers and received_messages read later. Each pair
// in `keys` becomes a -key option that fills a placeholder of the scenario.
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

// Runs the phone against sipp processes. The phone's callbacks store calls, log lines and keys in
// the members while the test body reads them, so that shared state is guarded by `lock`. A test
// first calls start_registered, then starts a caller process and judges by its exit code, its
// message trace and the state of the recorded call.
class SippTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body, but TearDown still runs; that is why it checks
        // `phone` first.
        if (!testing::on_path("sipp")) GTEST_SKIP() << "sipp fehlt";
        enable_wideband_sip();
        // Process id and test name keep the files of tests that run at the same time apart.
        dir = std::filesystem::temp_directory_path() / ("sipp-" + std::to_string(::getpid()) + "-" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        registrar_port = free_udp_port();
    }
    void TearDown() override {
        // Members are destroyed in reverse order, so `lock`, `calls` and the logs go before
        // `phone`. Stopping it here comes before that, while what its callbacks use still exists.
        if (phone) phone->stop();
    }

    // One registrar process serves one registration and then exits, so each further registration
    // needs a new one. It uses the fixture's registrar_port, the same port that account() points
    // to.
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

    // Registers the phone and makes it answer each call at once. Returns only after the registrar
    // has exited, so later traffic no longer meets that process.
    void start_registered(bool hang_up_after_answer = false) {
        auto reg = registrar("geheim");
        // Runs on whatever thread logs the line, hence the lock. The same function serves the
        // phone and the audio of each call.
        const auto note = [this](const std::string& line) {
            std::lock_guard guard(lock);
            session_log.push_back(line);
        };
        phone = SipPhone::create(
            account("geheim"),
            [this, hang_up_after_answer, note](const std::shared_ptr<SipCall>& call) {
                // The order matters: audio and key handler are set up and the call is recorded
                // before answer(). A test that sees ANSWERED through call() therefore finds a call
                // that is complete.
                prepare_call_audio(*call, [this] { ++received; }, note);
                call->rtp_client()->set_on_dtmf([this](char key) {
                    std::lock_guard guard(lock);
                    keys += key;
                });
                {
                    // The lock is given back before answer(). `note` takes the same mutex, which
                    // is not recursive, so a line logged from within answer() would otherwise
                    // block for good.
                    std::lock_guard guard(lock);
                    calls.push_back(call);
                }
                call->answer();
                (void)hang_up_after_answer;
            },
            note);
        enable_authenticated_bye(*phone, [this](const std::string& line) {
            std::lock_guard guard(lock);
            bye_log.push_back(line);
        });
        phone->start();
        // wait() gives no value on a timeout, which is unequal to 0 as well, so both a failed and
        // a hanging registrar fail here.
        ASSERT_EQ(reg->wait(10), 0) << read_text(dir / "registrar.out");
    }
    // The first call recorded since `calls` was last cleared; tests with several cases clear it
    // for each one. The returned pointer keeps the call alive on its own.
    std::shared_ptr<SipCall> call() {
        std::lock_guard guard(lock);
        return calls.empty() ? nullptr : calls.front();
    }
    // The SDP bodies of the 200 OKs sipp received, in order.
    std::vector<std::string> received_answers(const std::filesystem::path& messages) {
        const std::string log = read_text(messages);
        std::vector<std::string> out;
        // Lazy matches lead from the status line to the next audio line and on to the next
        // direction attribute; [\s\S] is needed because a dot does not cross line ends. One entry
        // reads "m=audio 4000 RTP/AVP 9 101 a=sendrecv". A 200 with no audio line after it, such
        // as the last one for a BYE, adds nothing.
        std::regex ok(R"(SIP/2\.0 200 OK[\s\S]*?(m=audio [^\r\n]*)[\s\S]*?(a=(sendrecv|sendonly|recvonly|inactive)))");
        for (std::sregex_iterator it(log.begin(), log.end(), ok), end; it != end; ++it) {
            out.push_back((*it)[1].str() + " " + (*it)[2].str());
        }
        return out;
    }

    std::filesystem::path dir;
    int registrar_port = 0;
    std::shared_ptr<SipPhone> phone;
    // Guards calls, bye_log, session_log and keys. `received` is atomic and needs no lock.
    std::mutex lock;
    std::vector<std::shared_ptr<SipCall>> calls;
    std::vector<std::string> bye_log;
    std::vector<std::string> session_log;
    std::string keys;
    std::atomic<int> received{0};  // audio payloads the bot took in

    // Takes the lock itself, so it must not be called while the test holds it.
    bool logged(const std::string& text) {
        std::lock_guard guard(lock);
        return std::any_of(session_log.begin(), session_log.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
};

// The messages of a sipp message trace that came in: each as its text.
std::vector<std::string> received_messages(const std::string& trace) {
    std::vector<std::string> out;
    const std::string mark = "message received";
    for (auto at = trace.find(mark); at != std::string::npos; at = trace.find(mark, at + 1)) {
        // `start` is the line end after the mark and moves on over blank lines, so the stored text
        // begins with the first character of the message. Callers rely on that when they test for
        // "SIP/2.0 " at position 0.
        auto start = trace.find('\n', at);
        while (start + 1 < trace.size() && (trace[start + 1] == '\n' || trace[start + 1] == '\r')) ++start;
        // The last message may have no separator behind it and then runs to the end of the trace.
        const auto end = trace.find("----------------------------------------------", start);
        out.push_back(trace.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
    }
    return out;
}

// The lines of `text` that begin with `prefix`, joined by " | ".
std::string lines_with(const std::string& text, const std::string& prefix) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // rfind with position 0 looks at the start of the line only. Two Via headers come out as
        // "Via: a | Via: b".
        if (line.rfind(prefix, 0) == 0) out += (out.empty() ? "" : " | ") + line;
    }
    return out;
}

// One RFC 4733 event packet: key `event`, its end marked, on payload `pt`.
Bytes dtmf_packet(int pt, std::uint16_t seq, std::uint32_t ts, std::uint8_t event, bool end) {
    // The four bytes are the key, the end bit with volume 10, and the duration 0x0320, which is
    // 800 units or 100 ms at 8000 Hz. With `end` set the second byte is 0x8A.
    const Bytes payload{event, static_cast<std::uint8_t>((end ? 0x80 : 0x00) | 10), 0x03, 0x20};
    return testing::rtp_packet(pt, seq, ts, payload, 0x77);
}

TEST_F(SippTest, RegistrationAnswersTheChallengeAndAWrongPasswordIsReported) {
    start_registered();
    EXPECT_EQ(phone->registration_state(), RegistrationState::REGISTERED);
    // Stopping sends a deregistration. It has to be over before the next registrar starts on the
    // same port, which takes part in one call only.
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
    // The reason stays readable on the phone after the exception.
    EXPECT_NE(wrong->registration_error().find("403"), std::string::npos);
}

TEST_F(SippTest, EachCodecOfferIsAnsweredAndAReInviteMovesTheAudioFromTheSamePort) {
    start_registered();
    // `answer` is the media format expected for the first INVITE; the reinvite fields give the
    // address and direction sent later and the direction expected back.
    struct Case {
        std::string offer;
        PayloadType codec;
        int rate;
        std::string answer;
        std::string reinvite_ip, reinvite_dir, reinvite_answer_dir;
    };
    // The first codec of each offer wins, and 101 is answered only where it was offered: "0 8"
    // gives "RTP/AVP 0" alone. The last row is a hold by address and direction.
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
        // Lies on another loopback address, so a moved target differs from the first one in its IP
        // and not just in its port.
        const int new_port = free_udp_port("127.0.0.2");
        PeerProcess caller(
            [&] {
                auto argv = sipp_args("call.xml", free_udp_port(), messages,
                                      {{"codecs", c.offer}, {"reinvite_ip", c.reinvite_ip},
                                       {"reinvite_port", std::to_string(new_port)}, {"reinvite_dir", c.reinvite_dir}});
                // The address to call goes right behind the program name, before the options.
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
        // One answer for the INVITE and one for the re-INVITE.
        ASSERT_EQ(answers.size(), 2u) << read_text(messages);
        EXPECT_EQ(answers[0], "m=audio " + port + " " + c.answer + " a=sendrecv");
        // Cuts at " RTP", since only the port is compared: "m=audio 4000 RTP/AVP 9 101 a=sendrecv"
        // becomes "m=audio 4000".
        EXPECT_EQ(answers[1].substr(0, answers[1].find(" RTP")), "m=audio " + port) << "answered from the bound port";
        EXPECT_NE(answers[1].find("a=" + c.reinvite_answer_dir), std::string::npos) << answers[1];
        if (c.reinvite_ip == "0.0.0.0") {
            EXPECT_EQ(call()->audio()->target(), std::make_pair(std::string("127.0.0.1"), media_port)) << "hold keeps the audio";
        } else {
            EXPECT_EQ(call()->audio()->target(), std::make_pair(c.reinvite_ip, new_port));
        }
    }
}

// sipp plays the caller and checks the credentials of the bot's second BYE itself; a wrong digest
// would show in its exit code.
TEST_F(SippTest, TheBotsByeIsRetriedWithDigestWhenTheCallerChallengesIt) {
    start_registered();
    const auto messages = dir / "bye.msg";
    auto argv = sipp_args("call_bot_hangs_up.xml", free_udp_port(), messages, {{"user", "bot"}, {"password", "geheim"}});
    argv.insert(argv.begin() + 1, "127.0.0.1:" + std::to_string(phone->local_address().port));
    argv.insert(argv.end(), {"-mp", std::to_string(free_sipp_media_port()), "-s", "bot"});
    PeerProcess caller(argv, dir / "caller.out");
    ASSERT_TRUE(wait_until([&] { return call() && call()->state() == CallState::ANSWERED; }, 10))
        << read_text(dir / "caller.out");
    // ANSWERED is reported before the ACK has arrived, so the state cannot tell when the hangup
    // may follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the ACK
    call()->hangup();
    ASSERT_EQ(caller.wait(20), 0) << read_text(dir / "caller.out") << read_text(messages);
    {
        std::lock_guard guard(lock);
        // Comparing the whole log also rules out a second retry and any failure line.
        EXPECT_EQ(bye_log, (std::vector<std::string>{"SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet."}));
    }
    EXPECT_TRUE(wait_until([&] { return phone->pending_byes() == 0; }));
}

// Each case sends one offer, plays keys on several event numbers and has the caller send a CANCEL
// after the 200. The SDP answer, the Via of each response, the log and the keys heard are then
// compared.
TEST_F(SippTest, SoftphoneOffersGetAnAnswerLineByLineWithTheirOwnEventNumberRportFilledAndALateCancelChangesNothing) {
    start_registered();
    struct Case {
        std::string name;
        // Two raw SDP lines. The second is a further media line where the case needs one,
        // otherwise a harmless attribute.
        std::string media1, media2;
        std::string answer;  // the answer's m= and telephone-event rtpmap lines, " | "-joined
        int event_pt;        // the number the bot hears keys on; 0: none negotiated
    };
    // {port} is the caller's media port, {bot} the bot's.
    const std::vector<Case> cases = {
        {"linphone: events at 48000, 16000 and 8000 Hz", "m=audio {port} RTP/AVP 96 0 99 100 101", "a=ptime:20",
         "m=audio {bot} RTP/AVP 0 101 | a=rtpmap:101 telephone-event/8000", 101},
        {"G.722 keeps the 8000 Hz event clock", "m=audio {port} RTP/AVP 9 100 101", "a=ptime:20",
         "m=audio {bot} RTP/AVP 9 101 | a=rtpmap:101 telephone-event/8000", 101},
        {"no event at 8000 Hz: none answered", "m=audio {port} RTP/AVP 0 99 100", "a=ptime:20",
         "m=audio {bot} RTP/AVP 0", 0},
        {"SRTP beside plain RTP: the plain one", "m=audio 7002 RTP/SAVP 0 101", "m=audio {port} RTP/AVP 0 101",
         "m=audio 0 RTP/SAVP 0 | m=audio {bot} RTP/AVP 0 101 | a=rtpmap:101 telephone-event/8000", 101},
        {"video beside audio is refused", "m=audio {port} RTP/AVP 0 101", "m=video 7004 RTP/AVP 31",
         "m=audio {bot} RTP/AVP 0 101 | a=rtpmap:101 telephone-event/8000 | m=video 0 RTP/AVP 31", 101},
    };
    const auto fill = [](std::string text, int port, int bot) {
        for (const auto& [mark, value] : {std::pair<std::string, int>{"{port}", port}, {"{bot}", bot}}) {
            // Searching from the start again ends because the number put in contains no mark.
            // Offers are filled with bot port 0, as they have no {bot}.
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
                text.replace(at, mark.size(), std::to_string(value));
            }
        }
        return text;
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(lock);
            calls.clear();
            session_log.clear();
            keys.clear();
        }
        // Stands in for the caller's media: its port goes into the offer and the key packets leave
        // from it.
        testing::LoopbackPeer media;
        const auto messages = dir / ("offer" + std::to_string(n++) + ".msg");
        // Kept in a variable because the responses must name this port in rport, not the 5999
        // given as `sentby`.
        const int sipp_port = free_udp_port();
        auto argv = sipp_args("offer_answered.xml", sipp_port, messages,
                              {{"media1", fill(c.media1, media.port(), 0)},
                               {"media2", fill(c.media2, media.port(), 0)},
                               {"sentby", "5999"}});
        argv.insert(argv.begin() + 1, "127.0.0.1:" + std::to_string(phone->local_address().port));
        argv.insert(argv.end(), {"-s", "bot"});
        PeerProcess caller(argv, dir / "caller.out");
        ASSERT_TRUE(wait_until([&] { return call() && call()->state() == CallState::ANSWERED; }, 10))
            << read_text(dir / "caller.out");
        const int bot_port = call()->rtp_client()->in_port();
        // Keys on each offered event number; only the answered one is heard.
        // (The end of an event comes three times with one timestamp.)
        std::uint16_t seq = 1;
        std::uint32_t ts = 8000;
        // Key 1 goes out on 99, key 2 on 100 and key 5 on 101, three packets each. The sequence
        // number runs on from packet to packet while the timestamp changes only per key, so three
        // packets count as one key press.
        for (const auto& [pt, key] : {std::pair{99, 1}, {100, 2}, {101, 5}}) {
            ts += 8000;
            for (int k = 0; k < 3; ++k) media.send(dtmf_packet(pt, seq++, ts, static_cast<std::uint8_t>(key), true), bot_port);
        }
        ASSERT_EQ(caller.wait(20), 0) << read_text(dir / "caller.out") << read_text(messages);

        const auto in = received_messages(read_text(messages));
        std::string ok;
        for (const auto& m : in) {
            // The CSeq tells the 200 for the INVITE from those for the CANCEL and the BYE.
            if (m.rfind("SIP/2.0 200 OK", 0) == 0 && m.find("CSeq: 1 INVITE") != std::string::npos) ok = m;
            // Every answer names where the request really came from.
            if (m.rfind("SIP/2.0 ", 0) == 0) {
                EXPECT_NE(lines_with(m, "Via:").find(";rport=" + std::to_string(sipp_port) + ";received=127.0.0.1"),
                          std::string::npos)
                    << m;
            }
        }
        ASSERT_FALSE(ok.empty()) << read_text(messages);
        // The answer's lines in order, events beside their media line.
        std::string got;
        {
            std::istringstream lines(ok);
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // Keeps m= lines and event lines in the order they were sent. Port 0 in an answer
                // refuses that stream, as for the RTP/SAVP line beside plain RTP.
                if (line.rfind("m=", 0) == 0 || line.find("telephone-event") != std::string::npos) {
                    got += (got.empty() ? "" : " | ") + line;
                }
            }
        }
        EXPECT_EQ(got, fill(c.answer, media.port(), bot_port));
        // A 487 would mean that the late CANCEL had still ended the INVITE.
        for (const auto& m : in) EXPECT_EQ(m.rfind("SIP/2.0 487", 0), std::string::npos) << "no 487 after the 200: " << m;
        EXPECT_TRUE(logged("SIP-CANCEL kam erst nach der Annahme (200 OK) und bleibt ohne Wirkung; der Anruf läuft weiter."));
        EXPECT_FALSE(logged("abgebrochen (CANCEL)"));
        EXPECT_EQ(call()->state(), CallState::ENDED) << "ended by the caller's BYE, not by the CANCEL";
        EXPECT_TRUE(logged("vom Anrufer beendet."));
        // Taken only after the last logged(), which locks the same mutex.
        std::lock_guard guard(lock);
        EXPECT_EQ(keys, c.event_pt ? "5" : "");
    }
}

TEST_F(SippTest, AnOfferOfEncryptedAudioOnlyIsRefusedWith488AndTheReasonIsLogged) {
    start_registered();
    // The two transport profiles of encrypted audio: plain SRTP and SRTP keyed over DTLS.
    for (const std::string proto : {"RTP/SAVP", "UDP/TLS/RTP/SAVPF"}) {
        SCOPED_TRACE(proto);
        {
            std::lock_guard guard(lock);
            session_log.clear();
        }
        const auto messages = dir / "refused.msg";
        const int sipp_port = free_udp_port();
        auto argv = sipp_args("offer_refused.xml", sipp_port, messages,
                              {{"media1", "m=audio " + std::to_string(free_udp_port()) + " " + proto + " 0 101"},
                               {"sentby", "5999"}});
        argv.insert(argv.begin() + 1, "127.0.0.1:" + std::to_string(phone->local_address().port));
        argv.insert(argv.end(), {"-s", "bot"});
        PeerProcess caller(argv, dir / "caller.out");
        ASSERT_EQ(caller.wait(20), 0) << read_text(dir / "caller.out") << read_text(messages);
        const auto in = received_messages(read_text(messages));
        // back() on an empty vector is undefined, so an empty trace has to stop the test here.
        ASSERT_FALSE(in.empty());
        EXPECT_EQ(in.back().rfind("SIP/2.0 488", 0), 0u) << in.back();
        EXPECT_NE(lines_with(in.back(), "Via:").find(";rport=" + std::to_string(sipp_port) + ";received=127.0.0.1"),
                  std::string::npos)
            << in.back();
        EXPECT_TRUE(logged("SIP-Anruf abgewiesen (488): der Anrufer verlangt verschlüsselte Audioübertragung (" + proto +
                           "), die der Voice-Bot nicht anbietet."));
        // A refused call must not stay in the phone's list.
        EXPECT_TRUE(phone->calls().empty());
    }
}

// The caller holds and resumes while the bot is speaking. Sampling the queue, the received audio
// and the RTP packets during the hold shows that speech pauses, incoming audio is dropped, and
// both continue afterwards.
TEST_F(SippTest, AHoldStopsTheBotsRtpAndTheCallersAudioAndSendrecvResumesTheSpeechWhereItStood) {
    start_registered();
    struct Case {
        std::string ip, direction, answered;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "sendonly", "recvonly"},
        {"127.0.0.1", "inactive", "inactive"},
        {"0.0.0.0", "sendrecv", "sendrecv"},
    };
    // 3 s of speech, each 20 ms frame a µ-law code of its own, so the frames
    // that reach the caller tell whether any went missing or came twice.
    std::vector<std::uint8_t> codes;
    // Takes 0x00 to 0x7E, then 0x80 to 0x96: 127 + 23 = 150 codes. 0x7F and 0xFF both decode to
    // zero and would be indistinguishable from silence, which is filtered out below.
    for (int c = 0x00; codes.size() < 150; ++c) {
        if (c != 0x7F && c != 0xFF) codes.push_back(static_cast<std::uint8_t>(c));
    }
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip + " " + c.direction);
        {
            std::lock_guard guard(lock);
            calls.clear();
            session_log.clear();
        }
        testing::LoopbackPeer media;
        const auto messages = dir / ("hold" + std::to_string(n++) + ".msg");
        const std::string port = std::to_string(media.port());
        auto argv = sipp_args("reinvite_twice.xml", free_udp_port(), messages,
                              {{"rtp_ip", "127.0.0.1"}, {"rtp_port", port}, {"ip1", c.ip}, {"port1", port},
                               {"dir1", c.direction}, {"ip2", "127.0.0.1"}, {"port2", port}, {"dir2", "sendrecv"}});
        argv.insert(argv.begin() + 1, "127.0.0.1:" + std::to_string(phone->local_address().port));
        argv.insert(argv.end(), {"-s", "bot"});
        PeerProcess caller(argv, dir / "caller.out");
        ASSERT_TRUE(wait_until([&] { return call() && call()->state() == CallState::ANSWERED; }, 10))
            << read_text(dir / "caller.out");
        const auto audio = call()->audio();
        // 160 samples of one code are one 20 ms frame at 8000 Hz.
        for (std::uint8_t code : codes) audio->out_buffer().write(pcm16_from_ulaw(Bytes(160, code)));
        audio->out_buffer().flush();

        // The caller's own audio all along (music on hold while it holds).
        testing::Streamer music(media, call()->rtp_client()->in_port(), 0x10);
        struct Packet {
            std::chrono::steady_clock::time_point at;
            Bytes data;
        };
        std::vector<Packet> packets;
        // The hold's bounds as this loop sees them: held_at is when it first
        // saw the hold, last_held the last look that still saw it; the resume
        // lies between last_held and resumed_at. A loop that falls behind on a
        // loaded machine only widens that window, so each check below holds
        // against the side of it that cannot make it pass wrongly.
        std::optional<std::chrono::steady_clock::time_point> held_at, last_held, resumed_at;
        // -1 means not sampled yet; real readings are never negative.
        int received_when_held = -1, received_last_held = -1;
        double pending_when_held = -1, pending_last_held = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
        std::optional<int> exit_code;
        // wait(0) only polls. It reports the exit code a single time and nothing afterwards, so
        // the value has to be kept from within the condition.
        while (!(exit_code = caller.wait(0)) && std::chrono::steady_clock::now() < until) {
            if (auto got = media.next(0.005)) packets.push_back({got->second, got->first});
            // Read before asking whether the call is still held, so that a
            // reading taken under a hold that is still on counts as one.
            const int received_now = received.load();
            const double pending_now = audio->out_buffer().pending_seconds();
            const bool held_now = audio->held();
            const auto now = std::chrono::steady_clock::now();
            // After the resume the loop only collects packets until the caller exits.
            if (resumed_at) continue;
            if (held_now) {
                if (!held_at) held_at = now;
                // Once the hold has settled (packets in flight have landed).
                if (received_when_held < 0 && now - *held_at > std::chrono::milliseconds(100)) {
                    received_when_held = received_now;
                    pending_when_held = pending_now;
                }
                if (received_when_held >= 0) {
                    // Overwritten on each look, so in the end these hold the last readings taken
                    // under the hold.
                    last_held = now;
                    received_last_held = received_now;
                    pending_last_held = pending_now;
                }
            } else if (held_at) {
                resumed_at = now;
            }
        }
        // Without all three moments the comparisons below would have nothing to stand on.
        ASSERT_TRUE(held_at && last_held && resumed_at) << read_text(messages);
        // If the queue had run empty before the hold, the resumed speech could not be checked.
        EXPECT_GT(pending_when_held, 0.3) << "the hold came while the bot spoke";
        EXPECT_EQ(pending_last_held, pending_when_held) << "nothing was taken from the queue while held";
        EXPECT_EQ(received_last_held, received_when_held) << "music on hold is not heard";
        EXPECT_GT(received.load(), received_last_held) << "the caller is heard again";

        // No packet while held: the stream goes on without a gap in its
        // sequence, its timestamp jumps once by at least the time the hold
        // was seen to last, and the first packet after the jump starts a
        // talkspurt and was not sent before the hold was last seen. (Arrival
        // here is when this loop read a packet, never before it was sent.)
        std::vector<std::uint8_t> spoken;
        std::optional<std::size_t> first_after;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const auto& p = packets[i];
            // 172 bytes are the 12-byte RTP header and 160 samples, so byte 12 is the first sample
            // and stands for the whole frame.
            if (p.data.size() == 172 && p.data[12] != 0xFF) spoken.push_back(p.data[12]);
            if (i == 0) continue;
            const Bytes& before = packets[i - 1].data;
            // The cast makes 65535 wrap to 0, as RTP sequence numbers do.
            EXPECT_EQ(testing::seq_of(p.data), static_cast<std::uint16_t>(testing::seq_of(before) + 1)) << "packet " << i;
            // Unsigned subtraction stays right when the timestamp wraps. A step of 160 is one
            // frame; anything else counts as the jump.
            const std::uint32_t step = testing::ts_of(p.data) - testing::ts_of(before);
            if (step == 160u) continue;
            EXPECT_FALSE(first_after) << "a second jump of the timestamp, at packet " << i;
            if (!first_after) first_after = i;
        }
        ASSERT_TRUE(first_after) << "the timestamp never jumped over the hold";
        const auto& resumed = packets[*first_after];
        EXPECT_GE(resumed.at, *last_held)
            << "a packet while held, " << std::chrono::duration<double>(resumed.at - *held_at).count() << " s in";
        EXPECT_TRUE(resumed.data[1] & 0x80) << "marker bit";
        // With a hold seen for 1.0 s the jump must be at least 0.9 * 8000 + 160 = 7360 units. The
        // 0.1 s is tolerance, and max() keeps a very short hold from turning negative before the
        // cast to unsigned.
        const double seen_held = std::chrono::duration<double>(*last_held - *held_at).count();
        EXPECT_GE(testing::ts_of(resumed.data) - testing::ts_of(packets[*first_after - 1].data),
                  static_cast<std::uint32_t>(std::max(0.0, seen_held - 0.1) * 8000) + 160u)
            << "the timestamp kept the pace of the clock";
        EXPECT_EQ(spoken, codes) << "the speech resumed where it stood, nothing lost or repeated";

        // The answers as the caller saw them.
        std::vector<std::string> directions;
        for (const auto& m : received_messages(read_text(messages))) {
            if (m.rfind("SIP/2.0 200 OK", 0) == 0 && m.find(" INVITE\r\n") != std::string::npos) {
                // A message carries one of the four directions, so three parts are empty and the
                // sum is the one that was found.
                directions.push_back(lines_with(m, "a=sendrecv") + lines_with(m, "a=sendonly") +
                                     lines_with(m, "a=recvonly") + lines_with(m, "a=inactive"));
            }
        }
        // The answers to the INVITE, to the hold and to the resume, in that order.
        EXPECT_EQ(directions, (std::vector<std::string>{"a=sendrecv", "a=" + c.answered, "a=sendrecv"}));
        EXPECT_TRUE(logged("Anrufer hält das Gespräch"));
        EXPECT_TRUE(logged("Gespräch fortgesetzt"));
        // Also fails when the loop ran into its 12-second limit, since exit_code is then empty.
        EXPECT_EQ(exit_code, 0) << read_text(dir / "caller.out") << read_text(messages);
    }
}

}  // namespace
}  // namespace orvane::telephony
