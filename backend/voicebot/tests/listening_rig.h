/*
 * Lets listening run on simulated time, so that minutes of silence pass in an instant. The fixture
 * owns one clock value; the port and the pause recorder read it by reference, the manager and the
 * listening options through functions, and the utterance source advances it. A test queues frames,
 * sets times on the port, calls listen() and then checks the result, the log lines and the clock.
 * Nothing but a read moves the time, so a loop that did not read would stand still.
 */
#pragma once
// A manager on a fake clock, a call port whose transmit and answered states
// follow that clock, and an utterance source that plays scripted frames, each
// read moving the clock on by one frame time.
#include "scripted_port.h"

#include "voicebot/listening.h"
#include "voicebot/voicebot_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::voicebot::testing {

struct ClockedPort : CallAudioPort {
    explicit ClockedPort(const double& now, int rate) : now_(now), rate_(rate) {}
    // The call is over from hang_up_at itself onwards; without a value it is never hung up.
    bool answered() const override { return !hang_up_at || now_ < *hang_up_at; }
    int receive_rate() const override { return rate_; }
    int transmit_rate() const override { return rate_; }
    bool has_pcm16_reader() const override { return true; }
    // The port delivers no audio of its own; the frames come from ScriptSource.
    std::string read_pcm16(std::size_t) override { return {}; }
    std::string read_audio8(std::size_t) override { return {}; }
    // Ignores its argument: the bot's audio counts as on the line until just before tx_until.
    bool is_transmitting_audio(double) const override { return now_ < tx_until; }
    void discard_pcm16_out() override {}
    bool on_hold() const override { return now_ >= held_from && now_ < held_until; }

    const double& now_;
    int rate_;
    double tx_until = 0;
    double held_from = 0, held_until = 0;  // the caller holds in [held_from, held_until)
    std::optional<double> hang_up_at;
};

struct ScriptSource : UtteranceSource {
    explicit ScriptSource(double& now) : now_(now) {}
    ListeningStart switch_to_listening() override { return start; }
    // The clock moves by the whole timeout even when a frame is there, so one read stands for one
    // frame time. An empty string means that nothing arrived, which is also what an exhausted
    // script keeps returning.
    std::string read_frame(double timeout) override {
        now_ += timeout;
        ++reads;
        if (frames.empty()) return {};
        std::string f = std::move(frames.front());
        frames.pop_front();
        return f;
    }
    // `count` frames of `level` at `rate`; level < 0: passes without a frame.
    void add(long level, int count, int rate = 8000) {
        // rate / 50 samples are 20 ms: 160 samples or 320 bytes at 8 kHz, twice that at 16 kHz.
        for (int i = 0; i < count; ++i) frames.push_back(level < 0 ? std::string() : level_frame(level, rate / 50));
    }

    double& now_;
    ListeningStart start;
    std::deque<std::string> frames;
    int reads = 0;
};

// Keeps the order of the events, and for each pause the simulated time and the recording size.
// times and sizes have no entry for "speech", so their index counts pauses, not events.
struct PauseRecorder : PauseSink {
    explicit PauseRecorder(const double& now) : now_(now) {}
    void speech() override { events.push_back("speech"); }
    void pause(std::string_view recording) override {
        events.push_back("pause");
        times.push_back(now_);
        sizes.push_back(recording.size());
    }
    const double& now_;
    std::vector<std::string> events;
    std::vector<double> times;
    std::vector<std::size_t> sizes;
};

class ListeningTest : public ::testing::Test {
protected:
    void SetUp() override { make(8000); }

    // Sets up a fresh manager, port, call and source. The clock and the collected lines carry on,
    // so logged() also finds lines from before a second make().
    void make(int rate) {
        VoiceBotManagerOptions o;
        o.write_line = [this](std::string_view line) { lines.emplace_back(line); };
        o.monotonic = [this] { return now; };
        manager = std::make_unique<VoiceBotManager>(o);
        port = std::make_shared<ClockedPort>(now, rate);
        call = std::make_shared<VoiceBotCall>(port);
        source = std::make_unique<ScriptSource>(now);
    }

    // Edits a copy and swaps it in, so the configuration object already in use stays as it was.
    void configure(const std::function<void(VoiceBotConfigModel&)>& edit) {
        auto cfg = std::make_shared<VoiceBotConfigModel>(*manager->config());
        edit(*cfg);
        manager->replace_config(cfg);
    }

    ListenResult listen(const ListenHooks& hooks = {}, ListenOptions options = {}) {
        // Overrides any clock a test has set, since the source moves this one.
        options.clock = [this] { return now; };
        return listen_for_utterance(*manager, *call, *source, hooks, options);
    }

    bool logged(const std::string& text) const {
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Declared before the objects that refer to it, so it outlives them.
    double now = 100.0;
    std::vector<std::string> lines;
    std::unique_ptr<VoiceBotManager> manager;
    std::shared_ptr<ClockedPort> port;
    std::shared_ptr<VoiceBotCall> call;
    std::unique_ptr<ScriptSource> source;
};

}  // namespace orvane::voicebot::testing
