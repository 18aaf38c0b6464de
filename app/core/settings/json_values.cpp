#include "core/settings/json_values.h"

#include <cmath>

#include <orvane/common/python_int.h>
#include <orvane/common/unicode_text.h>

namespace orvane::app::json_values {

QString text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return QString::fromStdString(value.get_ref<const std::string&>());
    if (value.is_null()) return {};
    return QString::fromStdString(value.dump());
}

QString text(const nlohmann::ordered_json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it == object.end() ? QString() : text(*it);
}

std::optional<int> wholeNumber(const QString& text, int low, int high) {
    const common::ParsedInt parsed = common::parse_int_text(text.trimmed().toStdString());
    if (parsed.status != common::IntParse::ok || parsed.value < low || parsed.value > high) return std::nullopt;
    return static_cast<int>(parsed.value);
}

std::optional<double> decimalNumber(const QString& text, double low, double high) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < low || value > high) return std::nullopt;
    return value;
}

QString trimmedText(const nlohmann::ordered_json& object, std::string_view key) { return trimmed(text(object, key)); }

QString trimmed(const QString& text) {
    // The settings screen trims the same way; a value it shows as blank is blank here.
    return QString::fromStdString(common::dart_trim(text.toStdString()));
}

QString joinPath(const QString& base, const QString& name) {
    if (base.isEmpty()) return name;
    if (base.endsWith(QLatin1Char('/'))) return base + name;
    return base + QLatin1Char('/') + name;
}

}  // namespace orvane::app::json_values
