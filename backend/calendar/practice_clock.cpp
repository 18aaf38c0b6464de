/*
 * Turns a UTC instant, from an injected function or the system clock, into the wall-clock time and
 * date of one zone. Both local readings go through now_utc, so replacing that function moves them
 * together.
 */
#include "calendar/practice_clock.h"

namespace orvane::calendar {

const date::time_zone& practice_zone() {
    static const date::time_zone* zone = date::locate_zone("Europe/Berlin");
    return *zone;
}

PracticeClock::PracticeClock() : zone_(&practice_zone()) {}

PracticeClock::PracticeClock(const date::time_zone& zone, NowFn now) : zone_(&zone), now_(std::move(now)) {}

PracticeClock PracticeClock::fixed(const date::time_zone& zone, LocalDateTime local_now) {
    // Of a clock time that occurs twice in autumn the first is taken: 02:30 in Berlin becomes
    // 00:30 UTC, not 01:30.
    const auto utc = zone.to_sys(local_now, date::choose::earliest);
    return PracticeClock(zone, [utc] { return std::chrono::time_point_cast<std::chrono::system_clock::duration>(utc); });
}

std::chrono::system_clock::time_point PracticeClock::now_utc() const {
    return now_ ? now_() : std::chrono::system_clock::now();
}

LocalDateTime PracticeClock::now_local() const {
    return zone_->to_local(std::chrono::time_point_cast<std::chrono::microseconds>(now_utc()));
}

LocalDate PracticeClock::today() const { return date::floor<date::days>(now_local()); }

}  // namespace orvane::calendar
