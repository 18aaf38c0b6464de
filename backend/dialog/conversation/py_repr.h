#pragma once
// The printed forms Python gives decoded JSON values, which the dialog's log
// lines and tool arguments show: repr() ({'date': '2026-10-27'}, True, None)
// and str() (a text as itself, everything else as its repr).
#include <nlohmann/json.hpp>

#include <string>

namespace orvane::dialog::conversation {

std::string py_repr(const nlohmann::ordered_json& value);
std::string py_str(const nlohmann::ordered_json& value);

// Python's truth of a decoded JSON value: false for null, false, 0, "" and
// empty lists and maps.
bool py_truthy(const nlohmann::ordered_json& value);

}  // namespace orvane::dialog::conversation
