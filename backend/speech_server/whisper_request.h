#pragma once
// The one request every transcription ends in: POST /inference to the
// internal whisper server, its multipart body, the reply's parsing and the
// clean-up of the transcript text.
#include "speech_server/config.h"
#include "speech_server/engine.h"
#include "speech_server/json_body.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvane::speech_server {

// A language code to send, or nullopt for automatic detection. Null or ""
// gives DEFAULT_LANGUAGE as configured (nullopt when that is empty); any
// other text is stripped and lower-cased, and "" or "auto" give nullopt.
std::optional<std::string> normalize_language(const ServerConfig& config, const std::optional<std::string>& language);

// Line feeds become blanks, the text is stripped, exactly "[BLANK_AUDIO]"
// counts as nothing, and runs of white space become one blank.
std::string normalize_transcript_text(std::string_view text);

// The multipart body around the WAV: `head` (boundary line, the file part's
// headers), the WAV bytes, then `tail` (CRLF, the text fields "language" —
// "auto" when null or empty —, "prompt" when not empty, "response_format"
// "verbose_json", the closing line). Split so the WAV can be sent straight
// from a file without being copied into one buffer.
struct MultipartEnvelope {
    std::string boundary;
    std::string head;
    std::string tail;
};
// `boundary` empty: "----Quorvel" and the wall-clock time in milliseconds.
MultipartEnvelope multipart_envelope(const std::optional<std::string>& language, const std::optional<std::string>& prompt,
                                     std::string boundary = {});

struct MultipartBody {
    std::string body;
    std::string boundary;
};
// The whole body in one buffer: head, WAV, tail.
MultipartBody build_multipart_body(std::string_view audio_wav, const std::optional<std::string>& language,
                                   const std::optional<std::string>& prompt);

// The transcript of a whisper-server reply: status 200 and an object whose
// "segments" are objects with a "text" string each, joined and cleaned.
// Other statuses: "whisper-server returned <status>: <first 500 characters>";
// a body that is not JSON: the parse error; any other shape: "Unexpected
// whisper-server response: <first 500 characters>". `body` is decoded as
// UTF-8 with U+FFFD for invalid bytes.
std::string transcript_from_reply(unsigned status, std::string_view body);

// The WAV to send: bytes in memory, or a file streamed from disk.
using WavSource = std::variant<std::string_view, std::filesystem::path>;

// ensure_engine_ready(vad_config), then one POST /inference on a connection
// (counted as in flight, so that a restart for other settings waits for it)
// of its own with a per-wait time limit of WHISPER_SERVER_REQUEST_TIMEOUT_S
// (connect, each send, each read). This side closes the connection once the
// whole reply is read, so the whisper port keeps no TIME_WAIT. `language`
// and `prompt` go out unchanged. Throws on every failure: the engine's start
// error, std::system_error for the transport, std::runtime_error for a
// refused or unexpected reply, Json::parse_error for a body that is not JSON.
std::string request_whisper_server(const ServerConfig& config, WhisperEngine& engine, const WavSource& audio_wav,
                                   const std::optional<std::string>& language, const std::optional<std::string>& prompt,
                                   const Json& vad_config);

}  // namespace orvane::speech_server
