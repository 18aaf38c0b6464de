#pragma once
// JSON values of the speech server; every reply body goes through one
// function, so that the wire format lives in one place.
#include <nlohmann/json.hpp>

#include <string>

namespace orvane::speech_server {

// Key order is part of every reply, so objects keep their insertion order.
using Json = nlohmann::ordered_json;

// The body of a JSON reply: compact separators "," and ":", non-ASCII text
// written as raw UTF-8, floats in their shortest round-trip form. NaN and the
// infinities are not JSON: they throw std::domain_error, which the server turns
// into a status 500 reply instead of a body other clients could not read.
std::string json_response_body(const Json& value);

// A JSON value as text, as the server's original language would turn it into
// a string: a string as it is, integers in decimal digits, true/false as
// "True"/"False", null as "None", floats in their shortest round-trip form,
// arrays and objects as JSON text.
std::string json_text_form(const Json& value);

}  // namespace orvane::speech_server
