#pragma once
// Time zones by the names calendar servers and programs give them: IANA
// names ("Europe/Berlin") and Windows names ("W. Europe Standard Time"),
// which some calendar programs write in TZID without a VTIMEZONE.
#include <date/tz.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvane::calendar {

// The IANA zone of a Windows zone name by ICU's own table (the zone of the
// territory "001", the one Windows itself takes for the name); none for a
// name the table does not hold.
std::optional<std::string> iana_zone_for_windows(std::string_view windows_name);

// The zone of the system's tz database with that IANA or Windows name; null
// when neither knows it.
const date::time_zone* zone_by_name(const std::string& name);

}  // namespace orvane::calendar
