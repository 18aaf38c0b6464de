// A real RTP sender: ffmpeg streams a 440 Hz tone at the session, in 20 ms
// packets, with its RTCP reports on the same port.
#include "session_fixture.h"

#include "process_spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace rillet {
namespace {

using testing::SessionFixture;
using PT = PayloadType;

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        rest = rest.substr(colon + 1);
    }
    return false;
}

// ffmpeg for one second of tone; ended by its process id if it outlives the test.
class FfmpegSender {
public:
    FfmpegSender(const std::string& codec, int rate, int port) {
        const std::string url = "rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=172&rtcpport=" + std::to_string(port);
        null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = basion::spawn_process({.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f",
                                               "lavfi", "-i",
                                               "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=1",
                                               "-ac", "1", "-c:a", codec, "-f", "rtp", url},
                                      .stdout_fd = null_fd_,
                                      .stderr_fd = null_fd_});
    }
    ~FfmpegSender() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (null_fd_ >= 0) ::close(null_fd_);
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return basion::exit_code_of(status);
    }

private:
    pid_t pid_ = -1;
    int null_fd_ = -1;
};

// Sign changes per second over the samples, halved: the tone's frequency.
double tone_frequency(const std::vector<std::int16_t>& s, int rate) {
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
    if (!on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    for (const auto& c : {InteropCase{"g722", 16000, {{9, PT::G722}}}, InteropCase{"pcm_mulaw", 8000, {{0, PT::PCMU}}},
                          InteropCase{"pcm_alaw", 8000, {{8, PT::PCMA}}}}) {
        SessionFixture s(c.offer, 9);
        s.client->start();
        FfmpegSender ffmpeg(c.ffmpeg_codec, c.rate, s.client->in_port());
        ASSERT_EQ(ffmpeg.wait(), 0) << c.ffmpeg_codec;
        ASSERT_TRUE(testing::wait_until([&] { return s.received >= 20; })) << c.ffmpeg_codec << " " << s.received;
        s.audio->buffer().read(static_cast<std::size_t>(s.audio->rate() * 60 / 1000));  // the playout delay
        const auto audio = pcm16_samples(s.audio->buffer().read(static_cast<std::size_t>(s.audio->rate() / 2)));
        EXPECT_NEAR(tone_frequency(audio, s.audio->rate()), 440.0, 20.0) << c.ffmpeg_codec;
        EXPECT_EQ(s.audio->foreign_datagrams(), 0u);
        EXPECT_EQ(s.count_lines("Unbekanntes/ignoriertes RTP-Paket"), 0) << c.ffmpeg_codec;  // RTCP is filtered
    }
}

}  // namespace
}  // namespace rillet
