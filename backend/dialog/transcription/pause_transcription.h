#pragma once
// The final transcription of an utterance, started already in a pause of the
// caller's speech. `pause` hands over the audio so far; `speech` says the
// caller spoke on, which makes every earlier job's result void; `result`,
// asked once listening has ended, gives the text of the newest job of the
// current generation, or nothing (then the owner transcribes the whole
// utterance itself). One worker per instance ("VoiceBot-Whisper-Pause")
// runs the jobs one after the other; of several pauses that come while it
// runs only the newest waits. No slot is taken.
//
// `result` waits at most `result_timeout`: a recognition call that hangs
// answers as a failed transcription after that bound, with a log line, so the
// call goes on. Every job a worker takes is marked done on every way out, and
// a job that no worker will run (a refused thread start) is marked failed, so
// no `result` waits for a job nobody finishes.
#include "dialog/transcription/transcription_callbacks.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::dialog::threads {
class BackgroundThreads;
}

namespace orvane::dialog::transcription {

inline constexpr const char* kPauseThreadName = "VoiceBot-Whisper-Pause";

struct PauseTranscriptionOptions {
    std::chrono::milliseconds result_timeout{std::chrono::seconds(30)};
    dialog::threads::BackgroundThreads* threads = nullptr;  // dialog::threads::dialog_threads() when null
};

class PauseTranscription {
public:
    // Without `report_error`, a failed transcription is written to the
    // "snippor" logger.
    explicit PauseTranscription(TranscribeFn transcribe, ReportErrorFn report_error = {},
                                PauseTranscriptionOptions options = {});
    ~PauseTranscription();
    PauseTranscription(const PauseTranscription&) = delete;
    PauseTranscription& operator=(const PauseTranscription&) = delete;

    // Never waits for a transcription. Throws when the worker thread cannot
    // be started; that job (and any waiting one) then counts as failed.
    void pause(std::string_view audio);

    // The caller speaks again.
    void speech();

    // The text of the newest job of the current generation exactly as the
    // recognition returned it; nothing without such a job, when it failed,
    // or when it is not done within `result_timeout`.
    std::optional<std::string> result();

    struct State;  // shared with the workers, which may outlive the instance

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvane::dialog::transcription
