#pragma once
// Ollama's "/api/chat" as a scripted stand-in: a script reply becomes either
// one JSON body (a request with "stream": false) or a stream of NDJSON
// chunks, each sent as its own HTTP chunk after its pause, with tool calls,
// raw and broken lines, and a stream that stalls or is cut mid-way.
//
// A reply's "ollama_chat" object:
//   "steps"     the stream, in order; each step is
//                 "text"                          a content piece
//                 {"content": "...", "tool_calls": [...], "pause_ms": n}
//                 {"raw": "line"} | {"raw_hex": "c3ff"} | {"blank": true}
//                 {"stall": true}  stop sending; keep the connection open and silent
//                 {"cut": true}    close the connection (a broken chunked body)
//   "pause_ms"  before every step without its own pause (0)
//   "done"      fields merged into the last chunk ({"done": true, ...}),
//               or false for no last chunk
//   "model"     the chunks' model when the request names none
#include "script.h"

#include <optional>
#include <string>
#include <vector>

namespace fake_llm {

struct ChatReply {
    std::optional<std::string> body;  // non-streamed: one JSON object
    std::vector<TimedChunk> chunks;   // streamed, one NDJSON line each
    Ending ending = Ending::complete;  // a stall is Ending::hang
};

// Throws std::runtime_error for a malformed spec.
ChatReply ollama_chat_reply(const Json& spec, const std::string& request_body);

}  // namespace fake_llm
