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
// the app's toolkit writes them (1.0 stays 1.0).
std::string app_json_text(const nlohmann::ordered_json& value);

}  // namespace orvane::common
