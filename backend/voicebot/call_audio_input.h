#pragma once
// The caller's audio of one answered call, read without pause in 20 ms
// frames on a thread of its own ("VoiceBot-AudioInput"; the kernel keeps its
// first 15 characters, "VoiceBot-AudioI"), so the receive buffer never
// overflows. Two modes:
//   monitoring - while the bot speaks, transcribes or thinks: frames go into
//                a 500 ms pre-roll and their levels decide whether the caller
//                has started to speak (barge-in, or speech during
//                processing); a trigger moves the pre-roll into the capture
//                queue, sets the interrupt event and reports it;
//   listening  - while the dialog records an utterance: every frame goes
//                into the capture queue, taken with `read_frame`.
// Lock order: the reader's lock before the manager's audio-diagnostics lock
// (`on_debug_update` runs under the reader's lock); the mode methods must not
// be called from `on_debug_update` or while the diagnostics lock is held.
#include "voicebot/call_audio_port.h"
#include "voicebot/run_signal.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvane::voicebot {

// The four detection settings, read anew for every frame.
struct DetectionThresholds {
    long speech = 400;    // RMS above which a frame is speech while the bot is silent
    long barge_in = 1000; // RMS for speech while the bot's audio is sent (the higher applies)
    long min_frames = 13; // speech frames needed while sending; min(5, this) while silent
    bool allow_barge_in = true;
};

struct ListeningStart {
    std::string audio;  // the frames that belong to the coming utterance
    bool was_capturing = false;
    bool triggered_during_tx = false;
};

// A manual-reset event the speaking side tests or waits on.
class InterruptEvent {
public:
    void set();
    void clear();
    bool is_set() const { return set_.load(); }
    bool wait_for(std::chrono::duration<double> timeout) const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::atomic<bool> set_{false};
};

class CallAudioInput {
public:
    using GetThresholds = std::function<DetectionThresholds()>;
    using OnDebugUpdate = std::function<void(long rms, long active_th, bool signal)>;
    using OnBargeIn = std::function<void(long rms, long active_th, bool is_tx)>;
    using OnEnded = std::function<void(const std::string& error)>;

    static constexpr std::size_t kPreRollFrames = 25;
    static constexpr const char* kThreadName = "VoiceBot-AudioInput";

    // `stop_signal` is the run's stop signal (shared, not owned). `on_ended`
    // gets the text of an error that ended the reader, once.
    CallAudioInput(std::shared_ptr<CallAudioPort> port, int rate, std::shared_ptr<const RunSignal> stop_signal,
                   GetThresholds get_thresholds, OnDebugUpdate on_debug_update, OnBargeIn on_barge_in,
                   OnEnded on_ended = {});
    ~CallAudioInput();
    CallAudioInput(const CallAudioInput&) = delete;
    CallAudioInput& operator=(const CallAudioInput&) = delete;

    int rate() const { return rate_; }
    std::size_t frame_samples() const { return frame_samples_; }
    InterruptEvent& interrupt_event() { return interrupt_; }

    void start();
    // Ends the reader: mode "stopped", wakes the pacing wait and joins the
    // thread, so nothing of the reader runs once it returns.
    void stop();
    void start_monitoring(bool allow_during_tx = true);
    ListeningStart switch_to_listening();
    // The oldest captured frame, waiting at most `timeout`; "" when none came.
    std::string read_frame(double timeout = 0.02);

    // One pass of the reader without its pacing: read, measure, detect.
    // False when the pass found the reader stopped. The thread runs it; tests
    // and benchmarks drive it directly on an instance that was not started.
    bool process_one_frame();

    // Read-only views for diagnostics and tests.
    std::string mode() const;
    bool capturing() const;
    std::size_t pre_roll_size() const;
    std::size_t voiced_window_capacity() const;
    std::size_t voiced_count() const;
    std::size_t queued_frames() const;
    bool allow_barge_in_during_tx() const;

private:
    enum class Mode { monitoring, listening, stopped };

    void run();
    void push_frame(std::string frame);
    std::deque<std::string> drain_queue();
    void resize_window(std::size_t capacity);

    const std::shared_ptr<CallAudioPort> port_;
    const int rate_;
    const std::size_t frame_samples_;
    const std::shared_ptr<const RunSignal> stop_signal_;
    const GetThresholds get_thresholds_;
    const OnDebugUpdate on_debug_update_;
    const OnBargeIn on_barge_in_;
    const OnEnded on_ended_;

    mutable std::mutex lock_;  // everything below except the queue's contents and the thread
    Mode mode_ = Mode::monitoring;
    bool capturing_ = false;
    bool triggered_during_tx_ = false;
    bool last_is_tx_ = false;
    bool allow_barge_in_during_tx_ = true;
    std::deque<std::string> pre_roll_;
    std::deque<bool> voiced_window_;
    std::size_t window_capacity_ = 15;

    mutable std::mutex queue_lock_;
    std::condition_variable queue_changed_;
    std::deque<std::string> capture_queue_;

    InterruptEvent interrupt_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace orvane::voicebot
