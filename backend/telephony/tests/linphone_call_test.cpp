// linphone's command-line client (linphonec) calls the bot through kamailio
// (testing/kamailio/): its offer (telephone events at several clock rates),
// its hold and resume while the bot speaks, the bot's BYE that the PBX
// challenges; and a linphone that insists on SRTP is refused with 488.
#include "sip_peers.h"

#include "telephony/sip_phone.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

namespace orvane::telephony {
namespace {

using testing::PeerProcess;
using testing::free_udp_port;
using testing::read_text;
using testing::wait_until;

// Every datagram of the phone's signalling socket, kept as text.
class TraceSocket final : public DatagramSocket {
public:
    // Wraps the phone's real socket and forwards each call to it, so the phone behaves as before
    // while the test reads along.
    explicit TraceSocket(std::shared_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}
    bool wait_readable(double timeout) override { return inner_->wait_readable(timeout); }
    std::optional<std::pair<Bytes, UdpAddress>> recvfrom(std::size_t max_bytes) override {
        // An empty result means that no datagram came, so nothing is noted.
        auto got = inner_->recvfrom(max_bytes);
        if (got) note(">> ", got->first);
        return got;
    }
    void sendto(ByteView datagram, const UdpAddress& to) override {
        // Noted before it is sent: the other way round, a quick reply could be recorded ahead of
        // the message it answers.
        note("<< ", Bytes(datagram.begin(), datagram.end()));
        inner_->sendto(datagram, to);
    }
    int fileno() const override { return inner_->fileno(); }
    UdpAddress local_address() const override { return inner_->local_address(); }

    // The messages in order, received ones marked ">> ", sent ones "<< ".
    std::vector<std::string> messages() const {
        // Returns a copy made under the lock, so tests can loop over it while the phone's traffic
        // goes on being recorded.
        std::lock_guard guard(lock_);
        return messages_;
    }

private:
    void note(const char* mark, const Bytes& data) {
        std::string text(data.begin(), data.end());
        // Datagrams of nothing but line breaks and blanks are SIP keep-alives; they are forwarded
        // but stay out of the trace.
        if (text.find_first_not_of("\r\n ") == std::string::npos) return;
        std::lock_guard guard(lock_);
        messages_.push_back(mark + text);
    }
    std::shared_ptr<DatagramSocket> inner_;
    mutable std::mutex lock_;
    std::vector<std::string> messages_;
};

// The lines of a message that begin with one of `prefixes`, " | "-joined.
std::string lines_with(const std::string& message, std::initializer_list<const char*> prefixes) {
    std::string out;
    std::istringstream in(message);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (const char* p : prefixes) {
            if (line.rfind(p, 0) == 0) {
                out += (out.empty() ? "" : " | ") + line;
                break;
            }
        }
    }
    return out;
}

// One linphonec, its commands written to its standard input.
class Linphone {
public:
    // Gives linphone a home directory of its own under `dir`, so it neither reads nor changes the
    // user's settings. The extra settings land in the [sip] section and must end with a line
    // break, as [rtp] follows directly.
    Linphone(const std::filesystem::path& dir, const std::string& extra_sip_settings) {
        // Without its database folder linphone never opens its SIP port.
        std::filesystem::create_directories(dir / ".local/share/linphone");
        // The stream is a temporary, so the file is closed and complete at the end of this
        // statement, before linphonec reads it.
        std::ofstream(dir / "linphonerc") << "[sip]\nuse_ipv6=0\nsip_port=" << free_udp_port() << "\nsip_tcp_port=0\nsip_tls_port=0\n"
                                          << extra_sip_settings << "[rtp]\naudio_rtp_port=" << free_udp_port()
                                          // Media on loopback only: linphone would
                                          // announce the address of the host's default route.
                                          << "\nbind_address=127.0.0.1\n[sound]\nechocancellation=0\n";
        int fds[2];
        // With O_CLOEXEC the child does not inherit the write end by accident; if it held that end
        // itself, it would never see the end of its input. The read end is handed over explicitly
        // as its standard input.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        // Going through env sets HOME for linphonec alone and leaves the test's own environment
        // unchanged.
        process_ = std::make_unique<PeerProcess>(
            std::vector<std::string>{"env", "HOME=" + dir.string(), "linphonec", "-c", (dir / "linphonerc").string(),
                                     "-d", "0"},
            dir / "linphonec.out", read_fd_);
        // Lets linphone work with files in place of a sound card, which a test machine may not
        // have.
        command("soundcard use files");
        command("ipv6 disable");
    }
    // Asks linphonec to quit, gives it 5 s and only then ends it by force. The pipe is closed
    // last, so the quit command can still be read.
    ~Linphone() {
        command("quit");
        if (!process_->wait(5)) process_->end();
        ::close(write_fd_);
        ::close(read_fd_);
    }
    void command(const std::string& line) {
        // linphonec reads its commands line by line, so the line break is what sets one off. A
        // partial write is treated like a failed one, since half a command is of no use.
        const std::string text = line + "\n";
        if (::write(write_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("linphonec nimmt keine Befehle an");
        }
    }

private:
    // Both ends stay open here until the destructor. As long as this process holds the read end, a
    // command written after linphonec has died lands in the pipe instead of raising SIGPIPE.
    int read_fd_ = -1, write_fd_ = -1;
    std::unique_ptr<PeerProcess> process_;
};

// Records a call from three sides: the SIP messages in `trace`, the bot's log lines in `log`, and
// each RTP packet with its time in `sent`. The tests compare the three, for instance to show that
// no packet left during a hold.
class LinphoneCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::kamailio_available()) GTEST_SKIP() << "kamailio fehlt";
        if (!testing::on_path("linphonec")) GTEST_SKIP() << "linphonec fehlt";
        enable_wideband_sip();
        // Process id and test name together give each test its own folder, so the output files
        // printed on a failure belong to that test.
        dir = std::filesystem::temp_directory_path() /
              ("linphone-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        port = free_udp_port();
        proxy = testing::start_kamailio(dir, testing::source_dir() + "/testing/kamailio/kamailio.cfg.in",
                                        {{"@PORT@", std::to_string(port)}, {"@PASSWORD@", "geheim"}, {"@BOT_USER@", "bot"}});
        // One sink for the session's, the phone's and the BYE handler's lines, so they appear in
        // `log` in the order they came. It captures `this`, so the fixture has to outlive the
        // phone's callbacks.
        const auto note = [this](const std::string& line) {
            std::lock_guard guard(lock);
            log.push_back(line);
        };
        phone = SipPhone::create(
            testing::bot_account(port),
            [this, note](const std::shared_ptr<SipCall>& c) {
                auto audio = prepare_call_audio(*c, {}, note);
                // What leaves for the caller, with the moment it left.
                audio->set_datagram_sender([this](const UdpSocket& sock, ByteView packet, const std::string& ip, int to) {
                    {
                        std::lock_guard guard(lock);
                        sent.push_back({std::chrono::steady_clock::now(), Bytes(packet.begin(), packet.end())});
                    }
                    sock.send_to(packet, ip, to);
                });
                {
                    std::lock_guard guard(lock);
                    calls.push_back(c);
                }
                c->answer();
            },
            note);
        // The added prefix lets a test tell these lines from those of the session and the phone.
        enable_authenticated_bye(*phone, [note](const std::string& line) { note("BYE: " + line); });
        ASSERT_NO_THROW(phone->start()) << read_text(dir / "kamailio.out");
        // The trace goes in after start(), so the first registration is not in it and the tests
        // find the call's messages without having to skip that exchange.
        trace = std::make_shared<TraceSocket>(phone->socket());
        phone->set_socket(trace);
    }
    void TearDown() override {
        if (phone) phone->stop();
        if (proxy) proxy->end();
    }
    std::shared_ptr<SipCall> call() {
        std::lock_guard guard(lock);
        return calls.empty() ? nullptr : calls.front();
    }
    bool logged(const std::string& text) {
        std::lock_guard guard(lock);
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::string log_text() {
        std::lock_guard guard(lock);
        std::string all;
        for (const auto& l : log) all += l + "\n";
        return all;
    }
    std::string sip_text() {
        std::string all;
        for (const auto& m : trace->messages()) all += m + "\n";
        return all;
    }
    // The first traced message that starts with `start` and holds `holding`.
    std::string message(const std::string& start, const std::string& holding, int skip = 0) {
        for (const auto& m : trace->messages()) {
            if (m.rfind(start, 0) == 0 && m.find(holding) != std::string::npos && skip-- == 0) return m;
        }
        return {};
    }

    struct Sent {
        std::chrono::steady_clock::time_point at;
        Bytes data;
    };
    std::filesystem::path dir;
    int port = 0;
    std::unique_ptr<PeerProcess> proxy;
    std::shared_ptr<SipPhone> phone;
    std::shared_ptr<TraceSocket> trace;
    std::mutex lock;
    std::vector<std::shared_ptr<SipCall>> calls;
    std::vector<std::string> log;
    std::vector<Sent> sent;
};

TEST_F(LinphoneCallTest, PauseWhileTheBotSpeaksHoldsItsSpeechAndResumeGoesOnWhereItStood) {
    Linphone linphone(dir / "caller", "");
    linphone.command("call sip:bot@127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(wait_until([&] { return call() && call()->state() == CallState::ANSWERED; }, 15))
        << read_text(dir / "caller" / "linphonec.out") << sip_text();
    const auto audio = call()->audio();
    // 4 s of speech, as a greeting would be queued.
    audio->out_buffer().write(pcm16_bytes(testing::sine(static_cast<std::size_t>(4 * audio->rate()), audio->rate())));
    audio->out_buffer().flush();

    // Lets the bot speak for over a second first, so the hold interrupts running speech and well
    // over a second of it is still queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    linphone.command("pause");
    ASSERT_TRUE(wait_until([&] { return audio->held(); }, 5)) << sip_text();
    const auto held_at = std::chrono::steady_clock::now();
    // A tick of the transmit loop under way when the hold came may still take
    // its frame: the hold has settled once that tick is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double pending_at_hold = audio->out_buffer().pending_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // Exact equality is meant: as long as no frame is taken, the same amount of queued audio gives
    // the same number.
    EXPECT_EQ(audio->out_buffer().pending_seconds(), pending_at_hold) << "the speech waits while held";
    // Rules out an empty pass: a buffer already played out would not change during the hold
    // either.
    EXPECT_GT(pending_at_hold, 1.0);
    linphone.command("resume");
    ASSERT_TRUE(wait_until([&] { return !audio->held(); }, 5)) << sip_text();
    const auto resumed_at = std::chrono::steady_clock::now();
    // Waits for the queued rest to play out, so the hangup does not cut it off and `sent` holds
    // packets from after the resume.
    ASSERT_TRUE(wait_until([&] { return !audio->is_transmitting_audio(0.1); }, 10));

    call()->hangup();
    // The BYE is settled once none is pending; by then the challenge and the retry are in both
    // trace and log.
    ASSERT_TRUE(wait_until([&] { return phone->pending_byes() == 0; }, 10)) << sip_text() << log_text();

    {
        std::lock_guard guard(lock);
        ASSERT_FALSE(sent.empty());
        for (const auto& s : sent) {
            // The 50 ms after the hold allow for the one frame that the transmit loop may already
            // have taken.
            EXPECT_FALSE(s.at > held_at + std::chrono::milliseconds(50) && s.at < resumed_at)
                << "an RTP packet while held, " << std::chrono::duration<double>(s.at - held_at).count() << " s in";
        }
    }
    EXPECT_TRUE(logged("Anrufer hält das Gespräch"));
    EXPECT_TRUE(logged("Gespräch fortgesetzt"));

    // The exchange as the bot saw it: linphone's offer and hold, the answers.
    const std::string first = message(">> INVITE", "m=audio");
    // A hold is an offer with sendonly, and its answer must be the mirror image, recvonly. The
    // normal call has sendrecv in the bot's answer, which is how the two 200 responses are told
    // apart.
    const std::string hold = message(">> INVITE", "a=sendonly");
    const std::string hold_ok = message("<< SIP/2.0 200 OK", "a=recvonly");
    const std::string ok = message("<< SIP/2.0 200 OK", "a=sendrecv");
    std::cout << "offer:  " << lines_with(first, {"Via:", "m=", "a=rtpmap", "a=send", "a=recv", "a=inactive", "c="})
              << "\nanswer: " << lines_with(ok, {"Via:", "m=", "a=rtpmap", "a=send", "c="})
              << "\nhold:   " << lines_with(hold, {"m=", "a=send", "a=recv", "a=inactive", "c="})
              << "\nanswer: " << lines_with(hold_ok, {"m=", "a=send", "a=recv", "a=inactive"}) << "\n";
    for (const auto& m : trace->messages()) {
        // Responses repeat the CSeq of their request, method included, so this picks the BYE
        // requests and the answers to them alike.
        if (lines_with(m, {"CSeq:"}).find(" BYE") == std::string::npos) continue;
        std::cout << "bye:    " << m.substr(0, m.find("\r\n")) << " | " << lines_with(m, {"CSeq:", "WWW-Authenticate:"})
                  << (m.find("Authorization: Digest") != std::string::npos ? " | Authorization: Digest ..." : "") << "\n";
    }
    ASSERT_FALSE(first.empty()) << sip_text();
    // Checked so that a linphone announcing another interface is reported as such and not as some
    // later, puzzling failure.
    ASSERT_NE(first.find("c=IN IP4 127.0.0.1"), std::string::npos) << "media off loopback: " << first;
    // The offer has to contain more than one event rate, or the check that the bot picks the right
    // one would prove nothing.
    EXPECT_NE(first.find("telephone-event/48000"), std::string::npos) << "linphone offers events at several rates";
    ASSERT_FALSE(ok.empty()) << sip_text();
    // The answer's events carry the number linphone gave the 8000 Hz clock.
    std::string number_8000;
    {
        std::istringstream in(first);
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(" telephone-event/8000");
            // "a=rtpmap:" is 9 characters long, so the number runs from index 9 to the blank: in
            // "a=rtpmap:101 telephone-event/8000" `at` is 12 and substr(9, 3) gives "101".
            if (line.rfind("a=rtpmap:", 0) == 0 && at != std::string::npos) number_8000 = line.substr(9, at - 9);
        }
    }
    ASSERT_FALSE(number_8000.empty()) << first;
    // Dynamic payload numbers get their meaning from the offer, so the answer must reuse
    // linphone's number; a fixed one could denote another format or rate there.
    EXPECT_NE(ok.find("a=rtpmap:" + number_8000 + " telephone-event/8000"), std::string::npos) << ok;
    EXPECT_EQ(ok.find("telephone-event/48000"), std::string::npos);
    EXPECT_FALSE(hold.empty()) << sip_text();
    EXPECT_FALSE(hold_ok.empty()) << sip_text();
    // Shows that the proxy did challenge the BYE and that the bot answered with a second,
    // authenticated one.
    EXPECT_TRUE(logged("BYE: SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet.")) << log_text();
}

TEST_F(LinphoneCallTest, ALinphoneThatInsistsOnSrtpIsRefusedWith488AndTheLogSaysWhy) {
    Linphone linphone(dir / "caller", "media_encryption=srtp\nmedia_encryption_mandatory=1\n");
    linphone.command("call sip:bot@127.0.0.1:" + std::to_string(port));
    // The call never reaches the answered state here, so the test waits for the refusal to appear
    // among the messages the bot sent.
    ASSERT_TRUE(wait_until([&] { return !message("<< SIP/2.0 488", "").empty(); }, 15))
        << read_text(dir / "caller" / "linphonec.out") << sip_text();
    const std::string offer = message(">> INVITE", "m=audio");
    std::cout << "offer:  " << lines_with(offer, {"m=", "a=crypto"}) << "\nanswer: "
              << lines_with(message("<< SIP/2.0 488", ""), {"SIP/2.0", "Via:"}) << "\n";
    // RTP/SAVP is the profile that demands SRTP. Finding it in the offer shows that linphone took
    // up the two settings and that the 488 answers this demand.
    EXPECT_NE(offer.find("RTP/SAVP"), std::string::npos) << offer;
    EXPECT_NE(offer.find("c=IN IP4 127.0.0.1"), std::string::npos) << offer;
    EXPECT_TRUE(logged("SIP-Anruf abgewiesen (488): der Anrufer verlangt verschlüsselte Audioübertragung (RTP/SAVP"))
        << log_text();
    // The refusal comes before the phone's call handler runs, so `calls` is still empty and no
    // audio was prepared.
    EXPECT_FALSE(call()) << "no call was set up";
}

}  // namespace
}  // namespace orvane::telephony
