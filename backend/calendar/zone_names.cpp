/*
 * Turns a zone name into a zone of the tz database: the name is tried as it stands, and if that
 * fails it is translated from Windows to IANA and tried once more.
 */
#include "calendar/zone_names.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace orvane::calendar {
namespace {

const date::time_zone* located(const std::string& iana) {
    try {
        // locate_zone throws for a name it does not know; null lets zone_by_name go on to the
        // Windows names.
        return date::locate_zone(iana);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

std::optional<std::string> iana_zone_for_windows(std::string_view windows_name) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString iana;
    icu::TimeZone::getIDForWindowsID(
        icu::UnicodeString::fromUTF8(icu::StringPiece(windows_name.data(), static_cast<int32_t>(windows_name.size()))),
        nullptr, iana, status);
    // An unknown name is no ICU error but leaves `iana` empty, so both are tested.
    if (U_FAILURE(status) || iana.isEmpty()) return std::nullopt;
    std::string out;
    iana.toUTF8String(out);
    return out;
}

const date::time_zone* zone_by_name(const std::string& name) {
    if (const date::time_zone* zone = located(name)) return zone;
    if (const std::optional<std::string> iana = iana_zone_for_windows(name)) return located(*iana);
    return nullptr;
}

}  // namespace orvane::calendar
