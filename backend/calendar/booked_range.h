#pragma once
// The time a stored row occupies: [start, end), end = start plus one slot
// when the row has no end. Every row blocks, whatever its status.
#include "calendar/practice_clock.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::calendar {

struct BookedRange {
    LocalDateTime start;
    LocalDateTime end;
};

// Half-open ranges overlap when the later start lies before the earlier end;
// ranges that only touch do not.
inline bool overlaps(const BookedRange& a, const BookedRange& b) {
    return std::max(a.start, b.start) < std::min(a.end, b.end);
}

// Reads a row's range; `start_time` must not be empty. On a date that cannot
// be read returns nothing and puts the reader's message into `error`.
std::optional<BookedRange> read_booked_range(std::string_view start_time, std::string_view end_time,
                                             std::chrono::minutes slot, const date::time_zone& zone,
                                             std::string& error);

// The log line for a row whose dates cannot be read.
std::string unreadable_row_line(std::string_view raw_start, const std::string& error);

}  // namespace orvane::calendar
