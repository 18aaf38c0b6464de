// The call audio reader pass by pass on a scripted port: detection while
// the bot sends and while it is silent, the window rules, the pre-roll, the
// mode switches; and the reader thread's error handling.
#include "voicebot/call_audio_input.h"

#include "scripted_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace orvane::voicebot {
namespace {

using testing::level_frame;
using testing::ScriptedPort;
using namespace std::chrono_literals;

// One diagnostics report: the frame's level, the threshold it was compared with, and whether it
// counted as voiced.
struct DebugCall {
    long rms, threshold;
    bool signal;
};
// One trigger report, with the level and threshold of the triggering frame and whether the bot was
// sending at that moment.
struct BargeCall {
    long rms, threshold;
    bool is_tx;
};

// Drives the reader by hand, one process_one_frame() per scripted frame on the test's own thread,
// so the detection tests need no clock. Only the tests that call start() use the reader's thread.
class Reader : public ::testing::Test {
protected:
    // Builds a new reader on a new port and drops the old reports. The thresholds and the run
    // signal stay, so a test can set thresholds first and then call this; the reader fetches them
    // through the callback.
    void make(int rate = 8000, bool pcm16 = true) {
        debug.clear();
        barges.clear();
        port = std::make_shared<ScriptedPort>(rate, pcm16);
        input = std::make_unique<CallAudioInput>(
            port, rate, signal, [this] { return thresholds; },
            [this](long r, long t, bool s) { debug.push_back({r, t, s}); },
            [this](long r, long t, bool tx) { barges.push_back({r, t, tx}); });
    }
    void SetUp() override { make(); }
    // The reader goes before the vectors its callbacks fill.
    void TearDown() override { input.reset(); }
    // Runs every scripted frame through the reader.
    void run_script() {
        while (port->left() > 0) ASSERT_TRUE(input->process_one_frame());
    }
    // Levels frame by frame until a trigger; the frame count it took, or 0.
    std::size_t frames_to_trigger(const std::vector<long>& levels, bool tx) {
        // Feeds one frame at a time so that the trigger can be pinned to its frame. The caller
        // must have emptied barges, or the first frame already counts as a trigger.
        for (std::size_t i = 0; i < levels.size(); ++i) {
            port->add_levels({levels[i]}, tx);
            EXPECT_TRUE(input->process_one_frame());
            if (!barges.empty()) return i + 1;
        }
        return 0;
    }

    std::shared_ptr<RunSignal> signal = std::make_shared<RunSignal>();
    DetectionThresholds thresholds;
    std::shared_ptr<ScriptedPort> port;
    std::unique_ptr<CallAudioInput> input;
    std::vector<DebugCall> debug;
    std::vector<BargeCall> barges;
};

// Spells out runs of levels: {{500, 2}, {0, 3}, {500, 3}} becomes eight values, two of 500, three
// of 0 and three of 500.
std::vector<long> repeat(std::initializer_list<std::pair<long, int>> runs) {
    std::vector<long> out;
    for (const auto& [level, n] : runs) out.insert(out.end(), static_cast<std::size_t>(n), level);
    return out;
}

TEST(ReaderShape, NewInstanceAndFrameSizes) {
    // A frame is 20 ms, a fiftieth of the rate: 8000 gives 160 samples, and 11025 gives 220.5, cut
    // to 220.
    const std::pair<int, std::size_t> rows[] = {{8000, 160}, {16000, 320}, {11025, 220}};
    for (const auto& [rate, samples] : rows) {
        CallAudioInput input(std::make_shared<ScriptedPort>(rate), rate, std::make_shared<RunSignal>(),
                             [] { return DetectionThresholds{}; }, [](long, long, bool) {}, [](long, long, bool) {});
        EXPECT_EQ(input.frame_samples(), samples) << rate;
        EXPECT_EQ(input.mode(), "monitoring");
        EXPECT_FALSE(input.capturing());
        EXPECT_TRUE(input.allow_barge_in_during_tx());
        EXPECT_EQ(input.pre_roll_size(), 0u);
        EXPECT_EQ(input.queued_frames(), 0u);
        EXPECT_FALSE(input.interrupt_event().is_set());
    }
}

TEST_F(Reader, DetectionCountsTable) {
    struct Row {
        const char* what;
        long min_ms;
        bool tx;
        std::vector<long> levels;
        std::size_t trigger_at;  // 0: none
        long threshold;
    };
    // Turns a minimum duration into 20 ms frames, never fewer than 2: 260 ms gives 13, 80 ms gives
    // 4 and 2000 ms gives 100.
    auto min_frames = [](long ms) { return std::max(2L, static_cast<long>(std::nearbyint(ms / 20.0))); };
    // While the bot sends, the full minimum must be voiced within the window; while it is silent,
    // at most 5 of 8 are needed. In the first row the 15th frame brings the 13th voiced one (1 +
    // 12), so it triggers there. A level equal to the threshold is not voiced. In the rows without
    // a trigger, trailing zeros also show that later frames do not complete the count.
    const Row rows[] = {
        {"13 of 15 while sending", 260, true, repeat({{1200, 1}, {0, 2}, {1200, 12}}), 15, 1000},
        {"12 of 15 while sending", 260, true, repeat({{1200, 6}, {0, 3}, {1200, 6}, {0, 10}}), 0, 1000},
        {"speech level too low while sending", 260, true, repeat({{900, 20}}), 0, 1000},
        {"5 of 8 silent", 260, false, repeat({{500, 2}, {0, 3}, {500, 3}}), 8, 400},
        {"4 of 8 silent", 260, false, repeat({{500, 2}, {0, 4}, {500, 2}, {0, 6}}), 0, 400},
        {"RMS equal to the threshold, silent", 260, false, repeat({{400, 10}}), 0, 400},
        {"RMS equal to the barge-in threshold", 260, true, repeat({{1000, 20}}), 0, 1000},
        {"80 ms while sending: 4 in 15", 80, true, repeat({{1200, 4}}), 4, 1000},
        {"80 ms while silent: 4 in 8", 80, false, repeat({{0, 3}, {500, 4}}), 7, 400},
        {"2000 ms while silent: still 5 of 8", 2000, false, repeat({{500, 5}}), 5, 400},
        {"2000 ms while sending: 100 frames", 2000, true, repeat({{1200, 100}}), 100, 1000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        debug.clear();
        barges.clear();
        // In order: speech threshold, barge-in threshold, minimum frames, barge-in allowed. The
        // speech threshold applies while the bot is silent, the barge-in threshold while it sends.
        thresholds = {400, 1000, min_frames(r.min_ms), true};
        make();
        EXPECT_EQ(frames_to_trigger(r.levels, r.tx), r.trigger_at);
        ASSERT_FALSE(debug.empty());
        EXPECT_EQ(debug.back().threshold, r.threshold);
        if (r.trigger_at > 0) {
            ASSERT_EQ(barges.size(), 1u);
            EXPECT_EQ(barges[0].is_tx, r.tx);
            EXPECT_EQ(barges[0].threshold, r.threshold);
            EXPECT_TRUE(input->interrupt_event().is_set());
            // A trigger does three things together: it reports once, sets the interrupt event and
            // starts the capture.
            EXPECT_TRUE(input->capturing());
        } else {
            EXPECT_FALSE(input->interrupt_event().is_set());
        }
    }
}

TEST_F(Reader, WindowCapacityFollowsTheTransmitState) {
    // While sending, the window holds at least 15 frames and grows when the minimum needs it: 100
    // frames get 102. While silent it stays at 8 for each of these minimums.
    const std::tuple<long, bool, std::size_t> rows[] = {
        {260, true, 15}, {260, false, 8}, {80, true, 15}, {80, false, 8}, {2000, true, 102}, {2000, false, 8},
    };
    for (const auto& [ms, tx, capacity] : rows) {
        thresholds.min_frames = std::max(2L, static_cast<long>(std::nearbyint(static_cast<double>(ms) / 20.0)));
        make();
        // The capacity is set when a frame is processed with its transmit state, so one frame has
        // to pass before it can be read.
        port->add_levels({0}, tx);
        run_script();
        EXPECT_EQ(input->voiced_window_capacity(), capacity) << ms << " " << tx;
    }
}

TEST_F(Reader, SendingStartEmptiesTheWindowAndSwitchingKeepsTheNewest) {
    port->add_levels(repeat({{500, 4}}), false);  // 4 of 8: no trigger yet
    run_script();
    EXPECT_EQ(input->voiced_count(), 4u);
    port->add_levels({1200}, true);  // the bot starts to send
    run_script();
    // One and not five: the four flags gathered in silence must not count towards an interruption
    // of the bot.
    EXPECT_EQ(input->voiced_count(), 1u);
    EXPECT_EQ(input->voiced_window_capacity(), 15u);
    port->add_levels(repeat({{1200, 9}}), true);
    run_script();
    // 1 + 9 voiced frames are still below the 13 needed while sending, so nothing has triggered
    // yet.
    EXPECT_EQ(input->voiced_count(), 10u);
    // Back to silent: capacity 8 keeps the newest 7 flags, then this frame's
    // flag (0 is not voiced) joins: 7 voiced, which is 5 or more: a trigger.
    port->add_levels({0}, false);
    run_script();
    EXPECT_EQ(input->voiced_window_capacity(), 8u);
    ASSERT_EQ(barges.size(), 1u);
    EXPECT_FALSE(barges[0].is_tx);
    // The report carries the level of the current frame, which can be silent itself when older
    // flags complete the count.
    EXPECT_EQ(barges[0].rms, 0);
}

TEST_F(Reader, PreRollMovesInOrderAtATrigger) {
    std::vector<std::string> frames;
    // Each frame has its own level, so a lost, doubled or swapped frame would change the joined
    // audio.
    for (long i = 1; i <= 26; ++i) frames.push_back(level_frame(i));  // quiet, all different
    for (long i = 0; i < 5; ++i) frames.push_back(level_frame(600 + i));
    for (const auto& f : frames) port->add(f);
    run_script();
    ASSERT_EQ(barges.size(), 1u);
    EXPECT_EQ(barges[0].rms, 604);
    // The newest 25 frames, ending with the triggering one.
    std::string expected;
    // Of 31 frames the last 25 remain: the quiet levels 7 to 26 and the five loud ones.
    for (std::size_t i = frames.size() - 25; i < frames.size(); ++i) expected += frames[i];
    EXPECT_EQ(input->queued_frames(), 25u);
    const ListeningStart heard = input->switch_to_listening();
    EXPECT_EQ(heard.audio, expected);
    EXPECT_TRUE(heard.was_capturing);
    EXPECT_FALSE(heard.triggered_during_tx);
}

// Without a capture, the switch returns only the newest 10 pre-roll frames; after a trigger it
// returns all that was queued, up to 25 pre-roll frames in these rows.
TEST_F(Reader, SwitchToListeningCases) {
    struct Row {
        const char* what;
        int quiet_frames;
        bool trigger;
        bool tx;
        std::size_t frames_returned;
    };
    const Row rows[] = {
        {"no capture, full pre-roll: newest 10", 30, false, false, 10},
        {"no capture, 3 in the pre-roll", 3, false, false, 3},
        {"after a trigger while sending: everything queued", 20, true, true, 25},
        {"after a trigger while silent", 2, true, false, 7},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        make();
        std::vector<std::string> frames;
        for (int i = 1; i <= r.quiet_frames; ++i) frames.push_back(level_frame(i));
        for (const auto& f : frames) port->add(f, r.tx);
        if (r.trigger) {
            // With the default thresholds these are the smallest runs that trigger: 13 loud frames
            // while the bot sends, 5 while it is silent. The trigger thus falls on the last frame
            // and nothing is queued behind it.
            for (int i = 0; i < (r.tx ? 13 : 5); ++i) {
                frames.push_back(level_frame(1200 + i));
                port->add(frames.back(), r.tx);
            }
        }
        run_script();
        const ListeningStart heard = input->switch_to_listening();
        EXPECT_EQ(heard.was_capturing, r.trigger);
        EXPECT_EQ(heard.triggered_during_tx, r.trigger && r.tx);
        const std::size_t take = std::min(r.frames_returned, frames.size());
        std::string expected;
        // The third row has 20 + 13 = 33 frames, so the expected audio starts at index 8; the
        // fourth has only 7 and starts at 0.
        for (std::size_t i = frames.size() - std::min<std::size_t>(r.trigger ? 25 : take, frames.size()); i < frames.size(); ++i) {
            expected += frames[i];
        }
        EXPECT_EQ(heard.audio, expected);
        // The switch leaves the pre-roll empty, so old audio cannot turn up again at a later
        // trigger.
        EXPECT_EQ(input->pre_roll_size(), 0u);
        EXPECT_EQ(input->mode(), "listening");
    }
    // Twice in a row: the second returns only what came in between.
    make();
    port->add_levels(repeat({{0, 12}}));
    run_script();
    // 12 frames went in and 10 come back, each of 160 samples at two bytes.
    EXPECT_EQ(input->switch_to_listening().audio.size(), 10u * 320);
    const std::string a = level_frame(7), b = level_frame(9000);
    port->add(a);
    port->add(b);
    run_script();
    const ListeningStart second = input->switch_to_listening();
    // In listening mode the reader counts as capturing without any trigger.
    EXPECT_TRUE(second.was_capturing);
    EXPECT_EQ(second.audio, a + b);
    EXPECT_TRUE(debug.size() == 12u) << "listening frames update no diagnostics";
}

TEST_F(Reader, ListeningQueuesEveryFrameInOrder) {
    input->switch_to_listening();
    const std::string quiet = level_frame(0), loud = level_frame(5000);
    port->add(quiet);
    port->add(loud, true);
    run_script();
    // Listening applies no threshold: the quiet frame is queued like the loud one, and the
    // transmit state does not matter.
    EXPECT_EQ(input->read_frame(), quiet);
    EXPECT_EQ(input->read_frame(), loud);
    EXPECT_TRUE(debug.empty());
    EXPECT_TRUE(barges.empty());
    const auto start = std::chrono::steady_clock::now();
    // An empty string means that the wait ran out. The lower bound of 40 ms leaves some slack
    // below the 50 ms asked for.
    EXPECT_EQ(input->read_frame(0.05), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST_F(Reader, CapturingInMonitoringReportsAgainstTheSpeechThreshold) {
    port->add_levels(repeat({{1200, 13}}), true);
    run_script();
    ASSERT_EQ(barges.size(), 1u);
    debug.clear();
    // The bot still sends, yet both frames are measured against 400 and not 1000: once a capture
    // runs, the question is whether the caller is speaking.
    port->add_levels({700, 300}, true);
    run_script();
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0].threshold, 400);
    EXPECT_TRUE(debug[0].signal);
    EXPECT_FALSE(debug[1].signal);
    // The 13 frames up to the trigger plus these two; a capture queues quiet frames as well.
    EXPECT_EQ(input->queued_frames(), 15u);
    EXPECT_EQ(barges.size(), 1u) << "one report per trigger";
}

TEST_F(Reader, StartMonitoringWithoutBargeInWhileSending) {
    port->add_levels(repeat({{1200, 13}}), true);
    run_script();
    InterruptEvent* const event = &input->interrupt_event();
    ASSERT_TRUE(event->is_set());
    input->start_monitoring(false);
    // The event is cleared in place and not replaced, so a reference taken earlier stays usable.
    EXPECT_EQ(&input->interrupt_event(), event);
    EXPECT_FALSE(event->is_set());
    EXPECT_EQ(input->queued_frames(), 0u);
    EXPECT_FALSE(input->capturing());
    EXPECT_FALSE(input->allow_barge_in_during_tx());
    // The trigger above happened while sending; monitoring must forget that, or the next listening
    // phase would start with a stale flag.
    EXPECT_EQ(input->switch_to_listening().triggered_during_tx, false);
    // The check above switched the reader to listening, so monitoring has to be started again.
    input->start_monitoring(false);
    barges.clear();
    debug.clear();
    port->add_levels(repeat({{5000, 30}}), true);
    run_script();
    EXPECT_TRUE(barges.empty());
    // Frames this loud would count at either threshold; with barge-in off they are not even marked
    // as voiced.
    for (const auto& d : debug) EXPECT_FALSE(d.signal);
    // Once the bot is silent the caller's speech counts again.
    port->add_levels(repeat({{500, 5}}), false);
    run_script();
    EXPECT_EQ(barges.size(), 1u);
    // allowBargeIn off has the same effect while sending.
    thresholds.allow_barge_in = false;
    // The new reader allows barge-in while sending again, so from here only the configured
    // threshold setting can hold the trigger back.
    make();
    port->add_levels(repeat({{5000, 30}}), true);
    run_script();
    EXPECT_TRUE(barges.empty());
}

TEST_F(Reader, EightBitCallsAreConvertedAndNeverSending) {
    make(8000, false);
    // 0x80 is the midpoint of unsigned 8-bit audio and so silence; it becomes the 16-bit sample 0.
    // The port claims to be sending, which the reader ignores for such calls.
    port->add(std::string(160, '\x80'), true);
    port->add(std::string(160, '\xff'), true);
    run_script();
    // One byte per sample: the reader asks the port for 160 bytes and doubles them to 320 when
    // converting.
    EXPECT_EQ(port->last_length.load(), 160u);
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0].rms, 0);
    EXPECT_EQ(debug[0].threshold, 400) << "not sending: the speech threshold";
    const ListeningStart heard = input->switch_to_listening();
    EXPECT_EQ(heard.audio.size(), 2u * 320);
    // The length is given explicitly, because a plain string literal would end at its first zero
    // byte.
    EXPECT_EQ(heard.audio.substr(0, 2), std::string("\x00\x00", 2));
}

TEST_F(Reader, SilenceBeforeTheFirstPacketEntersThePreRoll) {
    // A frame of zeros is real audio and enters the pre-roll and the diagnostics; an empty read
    // does neither, but does not end the reader.
    port->add(std::string(320, '\0'));
    port->add("");  // an empty read is skipped
    run_script();
    EXPECT_EQ(input->pre_roll_size(), 1u);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_FALSE(debug[0].signal);
}

TEST_F(Reader, StoppedReaderEndsItsPasses) {
    input->stop();
    port->add_levels({500});
    // False tells the caller to make no more passes, even though a frame is waiting.
    EXPECT_FALSE(input->process_one_frame());
    EXPECT_EQ(input->mode(), "stopped");
    input->start_monitoring();
    EXPECT_EQ(input->mode(), "stopped") << "no way back from stopped";
}

TEST_F(Reader, AnErrorEndsTheThreadAndIsReportedOnce) {
    struct Row {
        const char* what;
        bool port_fails;
    };
    // The row is copied because the callback below captures it by value.
    for (const Row r : {Row{"read fails", true}, Row{"callback throws", false}}) {
        SCOPED_TRACE(r.what);
        auto scripted = std::make_shared<ScriptedPort>();
        std::mutex lock;
        // Declared before the reader, so that they outlive it: its end callback writes here from
        // the reader's thread.
        std::vector<std::string> ended;
        CallAudioInput reader(
            scripted, 8000, signal, [] { return DetectionThresholds{}; },
            [r](long, long, bool) {
                if (!r.port_fails) throw std::runtime_error("Rückruf kaputt");
            },
            [](long, long, bool) {},
            [&](const std::string& e) {
                std::lock_guard guard(lock);
                ended.push_back(e);
            });
        // The idle frame keeps audio coming without a script, so the throwing callback is reached
        // on the first pass.
        scripted->set_idle(level_frame(10));
        if (r.port_fails) scripted->fail_reads_with("Lesefehler");
        reader.start();
        // Polls for up to about a second; the mutex is held only for the check, so the reader's
        // thread can deliver its report.
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(5ms);
            std::lock_guard guard(lock);
            if (!ended.empty()) break;
        }
        std::this_thread::sleep_for(60ms);  // more passes would report again
        const int reads = scripted->reads.load();
        std::this_thread::sleep_for(60ms);
        // 60 ms would be three passes, so an unchanged read count means that the loop is over and
        // not merely slow.
        EXPECT_EQ(scripted->reads.load(), reads) << "the thread has ended";
        std::lock_guard guard(lock);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0], r.port_fails ? "Lesefehler" : "Rückruf kaputt");
    }
}

TEST_F(Reader, TheThreadEndsWithTheCallOrTheRunSignal) {
    port->set_idle(level_frame(0));
    input->start();
    std::this_thread::sleep_for(50ms);
    // The call ends while the thread runs; nobody stops the reader, it has to notice by itself.
    port->is_answered = false;
    std::this_thread::sleep_for(60ms);
    const int reads = port->reads.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(port->reads.load(), reads);
    // Guards against a false pass: a thread that never read would also show an unchanged count.
    EXPECT_GT(reads, 0);
    input->stop();

    make();
    port->set_idle(level_frame(0));
    input->start();
    std::this_thread::sleep_for(50ms);
    // The signal is shared with the reader from make(), so setting it here ends the thread without
    // stop().
    signal->set();
    std::this_thread::sleep_for(60ms);
    const int after_stop = port->reads.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(port->reads.load(), after_stop);
}

}  // namespace
}  // namespace orvane::voicebot
