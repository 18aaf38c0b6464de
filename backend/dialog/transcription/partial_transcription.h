#pragma once
// Provisional transcripts of the caller's growing utterance during one
// listening turn. `submit` decides without waiting whether to start a
// transcription: only with at least one second of audio, at most once per
// second per instance, and only when the backend-wide slot is free, so that at
// most one such transcription runs in the whole backend. A started worker
// transcribes a private copy of the audio on its own thread
// ("VoiceBot-Whisper-Partial") and hands each new non-empty text to
// `publish`; errors go to `report_error`. Once `close` has returned, neither
// is called any more. A worker may outlive its instance (a recognition call
// cannot be cancelled): it shares the instance's state and belongs to the
// dialog's thread owner, and it holds the slot until its transcription
// returns or the slot's hold limit has passed.
#include "dialog/transcription/transcription_callbacks.h"
#include "dialog/transcription/transcription_slot.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace orvane::dialog::threads {
class BackgroundThreads;
}

namespace orvane::dialog::transcription {

inline constexpr const char* kPartialThreadName = "VoiceBot-Whisper-Partial";

struct PartialTranscriptionOptions {
    int sample_rate = 8000;                        // samples per second of the PCM16 audio
    MonotonicClock clock;                          // the steady clock when empty
    dialog::threads::BackgroundThreads* threads = nullptr;  // dialog::threads::dialog_threads() when null
};

class PartialTranscription {
public:
    // Throws std::invalid_argument when the slot is missing or the sample
    // rate is not positive (a rate of 0 would transcribe empty audio).
    PartialTranscription(TranscribeFn transcribe, PublishFn publish, ReportErrorFn report_error,
                         std::shared_ptr<TranscriptionSlot> slot, PartialTranscriptionOptions options = {});
    ~PartialTranscription();
    PartialTranscription(const PartialTranscription&) = delete;
    PartialTranscription& operator=(const PartialTranscription&) = delete;

    // The utterance recorded so far. Never waits for a transcription; throws
    // only when the worker cannot be started, after giving the slot back.
    // Called from one thread at a time.
    void submit(std::string_view audio);

    // Stops publishing and reporting; does not wait for a running worker.
    void close();

    // The shortest audio that is transcribed: one second of 16-bit samples.
    std::size_t minimum_bytes() const { return minimum_bytes_; }

    struct State;  // shared with the workers, which may outlive the instance

private:
    std::shared_ptr<State> state_;
    MonotonicClock clock_;
    dialog::threads::BackgroundThreads& threads_;
    double next_at_ = 0.0;
    std::size_t minimum_bytes_;
};

}  // namespace orvane::dialog::transcription
