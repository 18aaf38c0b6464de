/*
 * Reads a call's audio frame by frame on one thread and decides from the levels when the caller
 * has begun to speak. run paces process_one_frame, which measures a frame and, depending on the
 * mode, keeps it in the pre-roll or queues it; the dialog side switches modes and takes queued
 * frames with read_frame. lock_ guards the mode and the detection state, queue_lock_ the queue
 * alone, and where both are held lock_ is taken first. The stopped mode is final.
 */
#include "voicebot/call_audio_input.h"

#include "voicebot/pcm_level.h"
#include "voicebot/thread_name.h"

#include <algorithm>
#include <chrono>

namespace orvane::voicebot {

void InterruptEvent::set() {
    {
        // Changing the flag under the lock keeps a waiter from missing the notification between
        // testing the flag and going to sleep.
        std::lock_guard guard(lock_);
        set_.store(true);
    }
    changed_.notify_all();
}

void InterruptEvent::clear() {
    std::lock_guard guard(lock_);
    set_.store(false);
}

bool InterruptEvent::wait_for(std::chrono::duration<double> timeout) const {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return set_.load(); });
    return set_.load();
}

// A frame is a fiftieth of a second: 160 samples at 8000 Hz, 320 at 16000.
CallAudioInput::CallAudioInput(std::shared_ptr<CallAudioPort> port, int rate, std::shared_ptr<const RunSignal> stop_signal,
                               GetThresholds get_thresholds, OnDebugUpdate on_debug_update, OnBargeIn on_barge_in,
                               OnEnded on_ended)
    : port_(std::move(port)),
      rate_(rate),
      frame_samples_(static_cast<std::size_t>(std::max(rate, 0) / 50)),
      stop_signal_(std::move(stop_signal)),
      get_thresholds_(std::move(get_thresholds)),
      on_debug_update_(std::move(on_debug_update)),
      on_barge_in_(std::move(on_barge_in)),
      on_ended_(std::move(on_ended)) {}

CallAudioInput::~CallAudioInput() { stop(); }

void CallAudioInput::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

// The mode changes first, so a frame still being read is dropped; then the flag and the wake end
// the pacing wait in run. A call from the reader's own thread, such as out of on_barge_in_, skips
// the join, because a thread cannot join itself.
void CallAudioInput::stop() {
    {
        std::lock_guard guard(lock_);
        mode_ = Mode::stopped;
    }
    stopping_.store(true);
    if (stop_signal_) stop_signal_->wake();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CallAudioInput::push_frame(std::string frame) {
    {
        std::lock_guard guard(queue_lock_);
        capture_queue_.push_back(std::move(frame));
    }
    queue_changed_.notify_one();
}

std::deque<std::string> CallAudioInput::drain_queue() {
    std::lock_guard guard(queue_lock_);
    return std::exchange(capture_queue_, {});
}

void CallAudioInput::resize_window(std::size_t capacity) {
    while (voiced_window_.size() > capacity) voiced_window_.pop_front();
    window_capacity_ = capacity;
}

void CallAudioInput::start_monitoring(bool allow_during_tx) {
    // Holding lock_ for the whole reset means a trigger in process_one_frame falls either before
    // it and is wiped, or after it and counts; none is half cleared.
    std::lock_guard guard(lock_);
    if (mode_ != Mode::stopped) mode_ = Mode::monitoring;
    capturing_ = false;
    triggered_during_tx_ = false;
    allow_barge_in_during_tx_ = allow_during_tx;
    voiced_window_.clear();
    pre_roll_.clear();
    interrupt_.clear();
    drain_queue();
}

ListeningStart CallAudioInput::switch_to_listening() {
    std::lock_guard guard(lock_);
    ListeningStart out;
    out.was_capturing = capturing_;
    out.triggered_during_tx = triggered_during_tx_;
    std::deque<std::string> frames = drain_queue();
    // After a trigger the queue already starts with the pre-roll, so what it holds is returned
    // whole. Without one, the newest 10 pre-roll frames, 200 ms, serve as the lead-in, or fewer if
    // fewer exist.
    if (!out.was_capturing) {
        frames.clear();
        const std::size_t keep = std::min<std::size_t>(10, pre_roll_.size());
        frames.assign(pre_roll_.end() - static_cast<std::ptrdiff_t>(keep), pre_roll_.end());
    }
    pre_roll_.clear();
    voiced_window_.clear();
    if (mode_ != Mode::stopped) mode_ = Mode::listening;
    // Makes a repeated call return the frames queued meanwhile instead of looking for a pre-roll.
    capturing_ = true;
    for (const std::string& f : frames) out.audio += f;
    return out;
}

std::string CallAudioInput::read_frame(double timeout) {
    std::unique_lock guard(queue_lock_);
    queue_changed_.wait_for(guard, std::chrono::duration<double>(std::max(timeout, 0.0)),
                            [&] { return !capture_queue_.empty(); });
    if (capture_queue_.empty()) return {};
    std::string frame = std::move(capture_queue_.front());
    capture_queue_.pop_front();
    return frame;
}

bool CallAudioInput::process_one_frame() {
    {
        std::lock_guard guard(lock_);
        if (mode_ == Mode::stopped) return false;
    }
    const bool pcm16 = port_->has_pcm16_reader();
    std::string chunk = pcm16 ? port_->read_pcm16(frame_samples_) : port_->read_audio8(160);
    // An empty read does not stop the reader: the pass ends without adding to the window.
    if (chunk.empty()) return true;
    std::string frame = pcm16 ? std::move(chunk) : pcm8_to_pcm16(chunk);
    const long rms = static_cast<long>(calculate_rms(frame));
    // Audio sent up to a quarter second ago still counts as sending; a call on the 8-bit path is
    // treated as silent throughout.
    const bool is_tx = pcm16 && port_->is_transmitting_audio(0.25);
    const DetectionThresholds th = get_thresholds_();

    struct Trigger {
        long rms, active_th;
        bool is_tx;
    };
    // Carried out of the locked block so that on_barge_in_ runs without lock_ and may switch modes
    // or stop the reader.
    std::optional<Trigger> triggered;
    {
        std::lock_guard guard(lock_);
        if (mode_ == Mode::listening) {
            push_frame(std::move(frame));
        } else if (mode_ == Mode::monitoring && capturing_) {
            push_frame(std::move(frame));
            on_debug_update_(rms, th.speech, rms > th.speech);
        } else if (mode_ == Mode::monitoring) {
            pre_roll_.push_back(std::move(frame));
            if (pre_roll_.size() > kPreRollFrames) pre_roll_.pop_front();
            // Votes gathered against the silent threshold must not count towards a barge-in, so
            // they go when sending begins.
            if (is_tx && !last_is_tx_) voiced_window_.clear();
            last_is_tx_ = is_tx;
            const bool can_trigger = is_tx ? (th.allow_barge_in && allow_barge_in_during_tx_) : true;
            // With the default settings, sending needs 13 of 15 frames above 1000 and silence 5 of
            // 8 above 400. With min_frames at 20, sending takes 20 of 22: the window stays at
            // least two longer than the need, so brief dips do not prevent a trigger.
            const long active_th = is_tx ? std::max(th.speech, th.barge_in) : th.speech;
            const long needed = is_tx ? th.min_frames : std::min(th.min_frames, 5L);
            const long window_len = std::max(needed + 2, is_tx ? 15L : 8L);
            if (window_capacity_ != static_cast<std::size_t>(window_len)) {
                resize_window(static_cast<std::size_t>(window_len));
            }
            const bool voiced = can_trigger && rms > active_th;
            voiced_window_.push_back(voiced);
            if (voiced_window_.size() > window_capacity_) voiced_window_.pop_front();
            on_debug_update_(rms, active_th, voiced);
            const auto count = std::count(voiced_window_.begin(), voiced_window_.end(), true);
            if (can_trigger && count >= needed) {
                capturing_ = true;
                triggered_during_tx_ = is_tx;
                {
                    // The pre-roll includes the frame that triggered, so the queue starts up to
                    // 500 ms back and later frames follow on without a gap.
                    std::lock_guard queue_guard(queue_lock_);
                    for (std::string& f : pre_roll_) capture_queue_.push_back(std::move(f));
                }
                queue_changed_.notify_one();
                pre_roll_.clear();
                interrupt_.set();
                triggered = Trigger{rms, active_th, is_tx};
            }
        }
        // Any other mode: the reader was stopped between the two locked
        // sections; the frame is dropped.
    }
    if (triggered) on_barge_in_(triggered->rms, triggered->active_th, triggered->is_tx);
    return true;
}

void CallAudioInput::run() {
    name_current_thread(kThreadName);
    try {
        using Clock = RunSignal::Clock;
        const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(20));
        // Deadlines advance from the previous deadline, so processing time does not add up: a pass
        // taking 5 ms is followed by a wait of 15.
        auto next_frame = Clock::now();
        while (port_->answered() && !(stop_signal_ && stop_signal_->is_set()) && !stopping_.load()) {
            if (!process_one_frame()) break;
            // Never lag behind the clock: after a stall restart from now
            // instead of running extra passes to catch up.
            next_frame = std::max(next_frame + frame, Clock::now());
            if (stop_signal_) {
                stop_signal_->wait_until(next_frame, &stopping_);
            } else {
                std::this_thread::sleep_until(next_frame);
            }
        }
    } catch (const std::exception& e) {
        // An exception leaving a thread's function would terminate the program, so errors from the
        // callback itself are swallowed too. A normal end reports nothing.
        if (on_ended_) {
            try {
                on_ended_(e.what());
            } catch (...) {
            }
        }
    } catch (...) {
        if (on_ended_) {
            try {
                on_ended_("unbekannter Fehler");
            } catch (...) {
            }
        }
    }
}

std::string CallAudioInput::mode() const {
    std::lock_guard guard(lock_);
    switch (mode_) {
        case Mode::monitoring: return "monitoring";
        case Mode::listening: return "listening";
        case Mode::stopped: return "stopped";
    }
    return {};
}
bool CallAudioInput::capturing() const {
    std::lock_guard guard(lock_);
    return capturing_;
}
std::size_t CallAudioInput::pre_roll_size() const {
    std::lock_guard guard(lock_);
    return pre_roll_.size();
}
std::size_t CallAudioInput::voiced_window_capacity() const {
    std::lock_guard guard(lock_);
    return window_capacity_;
}
std::size_t CallAudioInput::voiced_count() const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(std::count(voiced_window_.begin(), voiced_window_.end(), true));
}
std::size_t CallAudioInput::queued_frames() const {
    // Takes the queue's own lock, since read_frame removes frames without holding lock_.
    std::lock_guard guard(queue_lock_);
    return capture_queue_.size();
}
bool CallAudioInput::allow_barge_in_during_tx() const {
    std::lock_guard guard(lock_);
    return allow_barge_in_during_tx_;
}

}  // namespace orvane::voicebot
