/*
 * Turns JSON values into text, either as a compact response body that refuses NaN and infinity or
 * as a bare form with Python's spelling of booleans and null.
 */
#include "speech_server/json_body.h"

#include "orvane/common/json_text.h"

#include <cmath>
#include <stdexcept>

namespace orvane::speech_server {
namespace {

// Recurses through arrays and object values, so a single NaN at any depth throws.
void require_finite(const Json& value) {
    if (value.is_number_float()) {
        if (!std::isfinite(value.get<double>())) {
            throw std::domain_error("Out of range float values are not JSON compliant");
        }
    } else if (value.is_structured()) {
        for (const auto& item : value) require_finite(item);
    }
}

}  // namespace

std::string json_response_body(const Json& value) {
    require_finite(value);
    orvane::common::PyJsonOptions compact;
    compact.item_separator = ",";
    compact.key_separator = ":";
    compact.ensure_ascii = false;
    return orvane::common::py_json_dumps(value, compact);
}

// Only the outermost value is special: "a" loses its quotes and true gives True, but [true, "a"]
// goes whole to the JSON writer.
std::string json_text_form(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::null: return "None";
        default: return orvane::common::py_json_dumps(value);
    }
}

}  // namespace orvane::speech_server
