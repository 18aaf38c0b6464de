// One real call with baresip over G.722: espeak-ng speech from the caller
// reaches the bot, and the bot's speech, as baresip recorded it, holds sound
// of the expected length (checked with sox).
#include "sip_peers.h"

#include "telephony/pcm16.h"
#include "telephony/sip_phone.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <regex>

namespace orvane::telephony {
namespace {

using testing::FakePbx;
using testing::PeerProcess;
using testing::free_udp_port;
using testing::read_text;
using testing::wait_until;

// An empty result from the wait becomes -1, so callers, which compare with 0, treat a program
// without an exit status as failed.
int run(std::vector<std::string> argv, const std::filesystem::path& out) {
    PeerProcess p(std::move(argv), out);
    return p.wait(60).value_or(-1);
}

// sox's statistics of a sound file: "RMS     amplitude" and "Length (seconds)".
std::optional<double> sox_stat(const std::filesystem::path& file, const std::string& name,
                               const std::filesystem::path& out) {
    // The stat effect prints its report instead of producing audio (-n discards the sound), so the
    // numbers are read back from the captured output in `out`.
    if (run({"sox", file.string(), "-n", "stat"}, out) != 0) return std::nullopt;
    const std::string text = read_text(out);
    std::smatch m;
    // `name` goes into the pattern unescaped, so callers escape parentheses and allow for sox's
    // variable spacing themselves. "Length (seconds):      3.250000" yields 3.25.
    if (!std::regex_search(text, m, std::regex(name + R"(:\s+([-0-9.eE+]+))"))) return std::nullopt;
    return std::stod(m[1].str());
}

// Probes by binding on loopback and closes the socket again so that baresip can take the port. If
// socket() fails, bind fails on -1 as well and the port counts as taken.
bool tcp_port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// baresip also listens on TCP at the SIP port and on TLS at the next one.
int free_sip_port_for_baresip() {
    for (int i = 0; i < 50; ++i) {
        const int p = free_udp_port();
        // The upper limit keeps p + 1 a valid port: 65536 would be cut to 0 in the 16-bit cast,
        // and binding port 0 succeeds on whatever port is free.
        if (p < 65000 && tcp_port_free(p) && tcp_port_free(p + 1)) return p;
    }
    // After 50 misses the port has been checked for UDP only.
    return free_udp_port();
}

// Level relative to full scale: a constant 3277 gives about 0.1. Summing in double keeps the
// squares from overflowing, and an empty recording gives 0, which fails the threshold below.
double rms(const std::vector<std::int16_t>& s) {
    double sum = 0;
    for (auto v : s) sum += static_cast<double>(v) * v;
    return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size())) / 32768.0;
}

TEST(BaresipCall, G722SpeechTravelsBothWays) {
    for (const char* p : {"baresip", "espeak-ng", "sox"}) {
        if (!testing::on_path(p)) GTEST_SKIP() << p << " fehlt";
    }
    // Must come before the call: baresip is configured with G722 as its only codec.
    enable_wideband_sip();
    const auto dir = std::filesystem::temp_directory_path() / ("baresip-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "cfg");
    std::filesystem::create_directories(dir / "dump");

    // The caller's and the bot's speech, both 16 kHz mono.
    ASSERT_EQ(run({"espeak-ng", "-v", "de", "-w", (dir / "caller22.wav").string(),
                   "Guten Tag, ich moechte gerne einen Termin fuer naechste Woche vereinbaren."},
                  dir / "espeak.out"), 0);
    ASSERT_EQ(run({"sox", (dir / "caller22.wav").string(), "-r", "16000", "-c", "1", "-b", "16",
                   (dir / "caller.wav").string()}, dir / "sox.out"), 0);
    ASSERT_EQ(run({"espeak-ng", "-v", "de", "-w", (dir / "bot22.wav").string(),
                   "Praxis Doktor Muster, was kann ich fuer Sie tun?"}, dir / "espeak.out"), 0);
    // Raw output has no header, so the bytes can go straight into the call's output buffer.
    ASSERT_EQ(run({"sox", (dir / "bot22.wav").string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed",
                   "-t", "raw", (dir / "bot.raw").string()}, dir / "sox.out"), 0);
    const std::string bot_raw = read_text(dir / "bot.raw");
    // Two bytes per sample at 16000 samples a second: 96000 bytes are 3 seconds.
    const double bot_seconds = static_cast<double>(bot_raw.size()) / 2 / 16000;

    // The bot, registered with a scripted registrar.
    FakePbx pbx;
    std::atomic<bool> stop{false};
    // The registrar needs its own thread because start() blocks until the registration is
    // accepted. The short wait lets the loop notice `stop` soon.
    std::thread registrar([&] {
        while (!stop) pbx.next(0.05);
    });
    // Joins on early returns from failed ASSERTs too; destroying a joinable std::thread would
    // terminate the process. On the normal path it runs after phone->stop(), so the registrar is
    // still there for the deregistration.
    struct StopRegistrar {
        std::atomic<bool>& stop;
        std::thread& t;
        ~StopRegistrar() {
            stop = true;
            t.join();
        }
    } stop_registrar{stop, registrar};

    // Guards `call`, which the SIP thread sets and the test thread polls. Both are declared before
    // the phone, so they outlive the callback that refers to them.
    std::mutex lock;
    std::shared_ptr<SipCall> call;
    SipAccount account;
    account.server = "127.0.0.1";
    account.port = pbx.port();
    account.user = "bot";
    account.local_ip = "127.0.0.1";
    account.local_port = 0;
    auto phone = SipPhone::create(account, [&](const std::shared_ptr<SipCall>& c) {
        // The audio is prepared before the call is answered and published, so the test can use
        // call->audio() as soon as it sees `call`.
        prepare_call_audio(*c, {}, {});
        c->answer();
        std::lock_guard guard(lock);
        call = c;
    });
    phone->start();

    const int sip_port = free_sip_port_for_baresip();
    const int rtp_port = free_udp_port();
    // The temporary stream closes at the end of the statement, so the file is complete before
    // baresip starts. The sndfile module writes the decoded audio to snd_path, where the test
    // looks for it later.
    std::ofstream(dir / "cfg" / "config")
        << "sip_listen 127.0.0.1:" << sip_port << "\n"
        << "sip_trans_def udp\nnet_interface 127.0.0.1\n"
        << "audio_player aubridge,nowhere\naudio_alert aubridge,nowhere\n"
        << "audio_source aufile," << (dir / "caller.wav").string() << "\n"
        << "ausrc_srate 16000\nauplay_srate 16000\nausrc_channels 1\nauplay_channels 1\n"
        << "rtp_ports " << rtp_port << "-" << rtp_port + 1 << "\n"
        << "module_path /usr/lib/baresip/modules\n"
        << "module g722.so\nmodule aufile.so\nmodule aubridge.so\nmodule sndfile.so\nmodule account.so\nmodule menu.so\n"
        << "snd_path " << (dir / "dump").string() << "\n";
    std::ofstream(dir / "cfg" / "accounts") << "<sip:caller@127.0.0.1>;regint=0;audio_codecs=G722\n";
    PeerProcess caller({"baresip", "-f", (dir / "cfg").string(), "-e",
                        "/dial sip:bot@127.0.0.1:" + std::to_string(phone->local_address().port), "-t", "15", "-n", "127.0.0.1"},
                       dir / "baresip.out");

    ASSERT_TRUE(wait_until([&] {
        std::lock_guard guard(lock);
        return call != nullptr;
    }, 10)) << read_text(dir / "baresip.out");
    auto audio = call->audio();
    // 16000 shows that wideband was negotiated, and it matches the rate of the raw speech written
    // next.
    ASSERT_EQ(audio->rate(), 16000);
    audio->out_buffer().write(ByteView(reinterpret_cast<const std::uint8_t*>(bot_raw.data()), bot_raw.size()));
    audio->out_buffer().flush();

    // Listen as the voice bot does: 20 ms blocks, never blocking.
    std::vector<std::int16_t> heard;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(bot_seconds + 1.5);
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        const auto block = pcm16_samples(audio->buffer().read(320));
        heard.insert(heard.end(), block.begin(), block.end());
        // Advancing a fixed schedule, instead of sleeping 20 ms after each read, keeps processing
        // time from adding up to drift.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    // The call ends first and baresip is waited for before its recording is opened.
    call->hangup();
    caller.wait(5);
    caller.end();
    phone->stop();

    EXPECT_GT(rms(heard), 0.01) << "the caller's speech reached the bot; foreign datagrams: "
                                << audio->foreign_datagrams() << "\n" << read_text(dir / "baresip.out");

    std::optional<std::filesystem::path> received;
    for (const auto& e : std::filesystem::directory_iterator(dir / "dump")) {
        // "-dec" marks the decoded side, that is, what baresip received from the bot.
        if (e.path().string().find("-dec.wav") != std::string::npos) received = e.path();
    }
    ASSERT_TRUE(received) << read_text(dir / "baresip.out");
    const auto level = sox_stat(*received, "RMS\\s+amplitude", dir / "stat.out");
    const auto length = sox_stat(*received, "Length \\(seconds\\)", dir / "stat.out");
    ASSERT_TRUE(level && length) << read_text(dir / "stat.out");
    EXPECT_GT(*level, 0.01) << "the bot's speech reached baresip";
    // Allows 0.2 seconds of loss: for 3 seconds of speech the recording must be longer than 2.8.
    EXPECT_GT(*length, bot_seconds - 0.2);
}

}  // namespace
}  // namespace orvane::telephony
