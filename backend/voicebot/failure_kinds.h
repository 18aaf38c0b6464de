#pragma once
// Stable kind names for the texts that name a failure type ("<kind>:
// <message>"), as the app and stored error texts know them, independent of
// the C++ exception classes behind them.
#include "speech_server/app.h"

#include <exception>
#include <string>

namespace orvane::voicebot::failure_kind {

inline constexpr const char* kFileNotFound = "FileNotFoundError";
inline constexpr const char* kOs = "OSError";
inline constexpr const char* kUnicodeDecode = "UnicodeDecodeError";
inline constexpr const char* kJsonDecode = "JSONDecodeError";
inline constexpr const char* kValidation = "ValidationError";
inline constexpr const char* kValue = "ValueError";
inline constexpr const char* kRuntime = "RuntimeError";

// The kind of `error`: a NamedError's own; a rejected record: validation;
// unreadable JSON: JSON decode; a missing file: file not found; other file
// and system errors: OS; invalid arguments: value; else the server's name.
std::string of(const std::exception& error);

// "<kind>: <message>" of `error`.
std::string text_of(const std::exception& error);

// An error that keeps `kind` however it is caught.
inline speech_server::NamedError named(const char* kind, const std::string& message) { return speech_server::NamedError(kind, message); }

}  // namespace orvane::voicebot::failure_kind
