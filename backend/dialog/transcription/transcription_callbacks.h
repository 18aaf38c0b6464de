#pragma once
// What the owner of a running or pause transcription hands in. An empty
// callable counts as absent.
#include <exception>
#include <functional>
#include <string>

namespace orvane::dialog::transcription {

// Speech recognition of PCM16 mono audio (little-endian); returns the
// recognised text. The owner binds the sample rate and the recognition
// language (in the voice bot: the speech server's in-process PCM16
// transcription). Called on a worker thread; may throw.
using TranscribeFn = std::function<std::string(const std::string& pcm16)>;

// Receives one new provisional text, already trimmed (worker thread).
using PublishFn = std::function<void(const std::string& text)>;

// Receives the error a worker caught (worker thread).
using ReportErrorFn = std::function<void(std::exception_ptr error)>;

// Seconds on a monotonic clock.
using MonotonicClock = std::function<double()>;

// The steady clock in seconds, the default of every MonotonicClock here.
double steady_seconds();

// "kind: message" of a caught error, for the owner's log lines.
std::string describe_error(const std::exception_ptr& error);

}  // namespace orvane::dialog::transcription
