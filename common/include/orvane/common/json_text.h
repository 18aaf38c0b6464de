#pragma once
// The two JSON text flavours the system's files and bodies use.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace orvane::common {

// Python's json.dumps. Defaults are Python's: no indent, separators
// (", ", ": "), ensure_ascii true (\uXXXX escapes, surrogate pairs above the
// BMP), keys in their stored order. With an indent, Python's default item
// separator becomes "," as json.dumps does. Floats are written as Python's
// repr() writes them (1.0, 1e-05, 1e+16, NaN, Infinity, -Infinity).
// indent = 0 (or negative) puts every item on its own line without spaces.
//
// Both writers: strings that are not valid UTF-8 are written with each
// invalid sequence replaced by U+FFFD (as Python's errors="replace" splits
// them), so the output is always valid JSON in valid UTF-8. Binary values and
// documents nested deeper than 1000 levels throw std::invalid_argument.
struct PyJsonOptions {
    std::optional<int> indent;
    std::optional<std::string> item_separator;  // default ", " (or "," with indent)
    std::string key_separator = ": ";
    bool ensure_ascii = true;
    bool sort_keys = false;
};
std::string py_json_dumps(const nlohmann::ordered_json& value, const PyJsonOptions& options = {});
std::string py_json_dumps(const nlohmann::json& value, const PyJsonOptions& options = {});

// The app's own files (settings.json, voice_bot_config.json, exports): raw
// UTF-8, two-space indentation, "key": value, keys in stored order, floats as
// the app's toolkit writes them (1.0 stays 1.0; exponent form below 1e-6 and
// from 1e21: 1e-7, 1e+21). Like the toolkit's encoder it refuses NaN and
// infinities (std::invalid_argument).
std::string app_json_text(const nlohmann::ordered_json& value);

// The app's request bodies, as its toolkit's encoder writes them: no spaces,
// non-ASCII as plain UTF-8.
std::string app_json_compact(const nlohmann::ordered_json& value);

}  // namespace orvane::common
