#pragma once
// POST /audio/transcriptions and /v1/audio/transcriptions: an uploaded
// recording (multipart form field "file", optional "model", "language",
// "prompt") becomes {"text": transcript}. The server's own model and default
// VAD settings always apply; a client's model name is only logged.
#include "speech_server/http.h"
#include "speech_server/transcription.h"
#include "speech_server/upload_conversion.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::speech_server {

// The ending for the conversion's input file, from the upload's file name:
// the last component's extension, dot included and case kept (leading dots
// do not count); ".webm" when there is none or no name.
std::string upload_suffix(const std::optional<std::string>& filename);

// `text` with every path under one of `folders` (a folder itself too)
// written as "<temporary file>": an error a client sees says what failed,
// not where the server keeps its files.
std::string without_temporary_paths(std::string text, const std::vector<std::string>& folders);

// Registers both routes. Bodies up to `upload_body_limit` are spooled to
// disk (413 beyond it); each request runs on the worker pool and counts as
// an upload. Errors: 422 without a "file" part (also for a body that is no
// form), 400 for a malformed form or one of more than 64 parts, 400 with the
// German reason for a recording the converter refuses (UploadRefused), 500
// "Transcription failed: <error>" for every other failure of the conversion
// or the transcription.
void add_transcription_routes(Router& router, std::shared_ptr<const Transcriber> transcriber, UploadConverter converter,
                              std::uint64_t upload_body_limit);

}  // namespace orvane::speech_server
