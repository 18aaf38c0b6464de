// A real peer: ffmpeg streams a tone at the session, and decodes what the
// session sends.
#include "session_fixture.h"

#include "orvane/testing/child_process.h"
#include "process_spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace orvane::telephony {
namespace {

using testing::LoopbackPeer;
using testing::SessionFixture;
using PT = PayloadType;

using orvane::testing::program_on_path;

// One ffmpeg run; ended by its process id if it outlives the test.
class Ffmpeg {
public:
    // The fixed options go in front of the caller's, since ffmpeg takes global options before its
    // inputs. -nostdin keeps it from reading the terminal the tests run in.
    explicit Ffmpeg(std::vector<std::string> args) {
        args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"});
        null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = bootstrap::spawn_process({.argv = std::move(args), .stdout_fd = null_fd_, .stderr_fd = null_fd_});
    }
    // pid_ is still positive only if wait() was not reached, for example after a failed ASSERT.
    // The waitpid after the kill reaps the child, so no zombie stays behind.
    ~Ffmpeg() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (null_fd_ >= 0) ::close(null_fd_);
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The id is forgotten once reaped, because the system may give it to another process that
        // the destructor would then kill. Call wait() once per run: waitpid with -1 would take any
        // child.
        pid_ = -1;
        return bootstrap::exit_code_of(status);
    }

private:
    pid_t pid_ = -1;
    int null_fd_ = -1;
};

// ffmpeg streaming one second of a 440 Hz tone, in 20 ms packets, with its
// RTCP reports (from the next port up) aimed at the same port.
Ffmpeg tone_sender(const std::string& codec, int rate, int port) {
    // 172 bytes are 12 of RTP header and 160 of payload, which is 20 ms at the 64 kbit/s that
    // G.711 and G.722 share.
    const std::string url =
        "rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=172&rtcpport=" + std::to_string(port);
    // -re paces the stream in real time; without it the whole second would arrive as one burst.
    // The object is built directly in the caller's variable, so no temporary's destructor kills
    // the process.
    return Ffmpeg({"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=1",
                   "-ac", "1", "-c:a", codec, "-f", "rtp", url});
}

// Sign changes per second over the samples, halved: the tone's frequency.
double tone_frequency(const std::vector<std::int16_t>& s, int rate) {
    // 440 Hz crosses zero 880 times a second. Half a second at 16 kHz, 8000 samples, holds about
    // 440 crossings: 440 / 2 / 0.5 = 440. Zero counts as positive, so silence adds no crossings.
    int crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    return crossings / 2.0 / (static_cast<double>(s.size()) / rate);
}

struct InteropCase {
    std::string ffmpeg_codec;
    int rate;
    PayloadMap offer;
};

TEST(SipAudioInterop, FfmpegToneIsHeardAsATone) {
    if (!program_on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    for (const auto& c : {InteropCase{"g722", 16000, {{9, PT::G722}}}, InteropCase{"pcm_mulaw", 8000, {{0, PT::PCMU}}},
                          InteropCase{"pcm_alaw", 8000, {{8, PT::PCMA}}}}) {
        SessionFixture s(c.offer, 9);
        s.client->start();
        s.client->bind();
        Ffmpeg ffmpeg = tone_sender(c.ffmpeg_codec, c.rate, s.client->in_port());
        // ffmpeg exits by itself after its one second of tone, so from here on the packets, about
        // 50, have all been sent.
        ASSERT_EQ(ffmpeg.wait(), 0) << c.ffmpeg_codec;
        ASSERT_TRUE(testing::wait_until([&] { return s.received >= 20; })) << c.ffmpeg_codec << " " << s.received;
        // 60 ms are 480 samples at 8 kHz and 960 at 16 kHz. Left in, this stretch without tone
        // would add time but no crossings and pull the measured frequency down.
        s.audio->buffer().read(static_cast<std::size_t>(s.audio->rate() * 60 / 1000));  // the playout delay
        const auto audio = pcm16_samples(s.audio->buffer().read(static_cast<std::size_t>(s.audio->rate() / 2)));
        // Over half a second one crossing more or less moves the result by 1 Hz, so the tolerance
        // allows for 20 of them.
        EXPECT_NEAR(tone_frequency(audio, s.audio->rate()), 440.0, 20.0) << c.ffmpeg_codec;
        EXPECT_EQ(s.audio->foreign_datagrams(), 0u);
        EXPECT_EQ(s.count_lines("Unbekanntes/ignoriertes RTP-Paket"), 0) << c.ffmpeg_codec;  // RTCP is filtered
    }
}

TEST(SipAudioInterop, FfmpegDecodesTheSessionsG722ToneAsATone) {
    if (!program_on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const std::string stem = ::testing::TempDir() + "/telephony_interop_" + std::to_string(::getpid());
    const std::string sdp = stem + ".sdp";
    const std::string raw = stem + ".raw";
    // Removes both files on each way out, including a failed ASSERT. It is declared before the
    // receiver and so destroyed after it, when ffmpeg no longer writes.
    struct Cleanup {
        std::string a, b;
        ~Cleanup() {
            std::remove(a.c_str());
            std::remove(b.c_str());
        }
    } cleanup{sdp, raw};
    // The temporary peer is gone at the end of this statement, which frees the port for ffmpeg to
    // bind.
    const int port = LoopbackPeer().port();  // a free port, handed to ffmpeg
    {
        std::ofstream f(sdp);
        // RTP names an 8000 Hz clock for G.722 although it samples at 16 kHz, so the map reads
        // G722/8000. The block closes the file before ffmpeg opens it.
        f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
          << "m=audio " << port << " RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n";
    }
    // ffmpeg opens the description as a file and then RTP over UDP, so all three protocols must be
    // allowed. -t 0.8 makes it stop by itself, which wait() relies on.
    Ffmpeg receiver({"-y", "-protocol_whitelist", "file,udp,rtp", "-i", sdp, "-t", "0.8", "-f", "s16le", "-ac", "1",
                     "-ar", "16000", raw});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ffmpeg binds its port
    SessionFixture s({{9, PT::G722}}, port);
    std::vector<std::int16_t> tone;
    // 75 frames of 20 ms are 1.5 s of tone, well above the 0.8 s recorded, so the recording does
    // not run into the end of the tone.
    for (int f = 0; f < 75; ++f) {
        const auto part = testing::sine(320, 16000, 440, 9000, 320 * static_cast<std::size_t>(f));
        tone.insert(tone.end(), part.begin(), part.end());
    }
    s.audio->out_buffer().write(pcm16_bytes(tone));
    s.client->start();
    ASSERT_EQ(receiver.wait(), 0);
    std::ifstream in(raw, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 16000 bytes are 8000 samples, exactly the end of the range cut out below, so this check also
    // keeps those iterators inside the data.
    ASSERT_GE(bytes.size(), 16000u);  // at least half a second decoded
    const auto decoded = pcm16_samples(bytes);
    // Samples 1600 to 8000 are 0.1 s to 0.5 s at 16 kHz; the start, where codec and stream settle,
    // is left out.
    const std::vector<std::int16_t> middle(decoded.begin() + 1600, decoded.begin() + 8000);
    EXPECT_NEAR(tone_frequency(middle, 16000), 440.0, 20.0);
}

}  // namespace
}  // namespace orvane::telephony
