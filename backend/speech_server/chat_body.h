#pragma once
// The chat proxy's request body, read without building it. A body may hold
// tens of MiB of JSON, and the library's document of it would cost ten to
// twenty times that (and, built with a callback, time that grows with the
// square of an array's length). What the proxy decides on is read in one
// pass over the text; the body it forwards is then written in a second pass
// straight from the text, with the resolved model in place.
#include "speech_server/json_body.h"

#include <string>
#include <string_view>

namespace orvane::speech_server {

struct ChatBody {
    // A text that is not JSON, or nests deeper than any chat body does, counts
    // as an empty object.
    bool is_json = false;
    Json::value_t kind = Json::value_t::object;
    // The top-level "model" (the last one, as a document built from the text
    // keeps it): null when absent; a scalar as sent; an array or object as an
    // empty one, or a one-item one standing in for its content, which the
    // model choice only looks at for its kind and truth.
    Json model;
    bool stream = false;  // the truth of the top-level "stream"
};

ChatBody read_chat_body(std::string_view text);

// `text` in the forwarded form (", " and ": ", non-ASCII escaped, DEL as it
// is, so that the output is at most three times the text) with
// `model` as its "model": in the place of the first one, further ones left
// out, or added last. A body that is not JSON becomes {"model": model}.
std::string forwarded_chat_body(std::string_view text, const ChatBody& body, const std::string& model);

}  // namespace orvane::speech_server
