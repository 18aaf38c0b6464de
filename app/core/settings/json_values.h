#pragma once
// Reading settings values as the app's screens wrote them: loosely typed JSON
// whose texts are compared after trimming, and joining of folder paths.
#include <QString>

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string_view>

namespace orvane::app::json_values {

// A value's text: a string as it is, null as empty, any other value as its
// JSON text (numbers and truth values as written).
QString text(const nlohmann::ordered_json& value);
// The text of `object[key]`, empty when `object` is no object or lacks the key.
QString text(const nlohmann::ordered_json& object, std::string_view key);
// The same, trimmed of surrounding white space.
QString trimmedText(const nlohmann::ordered_json& object, std::string_view key);
QString trimmed(const QString& text);

// A whole number typed as text, read as Python's int() reads it (blanks around
// it allowed), when it lies in [low, high]; nothing otherwise.
std::optional<int> wholeNumber(const QString& text, int low = std::numeric_limits<int>::min(),
                               int high = std::numeric_limits<int>::max());

// A decimal number typed as text, with a point as its decimal mark (blanks
// around it allowed), when it is finite and lies in [low, high]; nothing
// otherwise.
std::optional<double> decimalNumber(const QString& text, double low = std::numeric_limits<double>::lowest(),
                                    double high = std::numeric_limits<double>::max());

inline nlohmann::ordered_json toJson(const QString& text) { return text.toStdString(); }

// POSIX join: "/" between the parts unless `base` already ends with one;
// an empty base gives `name` alone.
QString joinPath(const QString& base, const QString& name);

}  // namespace orvane::app::json_values
