#pragma once
// The practice's wall clock. Appointment times are local wall-clock times of
// the practice's zone without a zone of their own; the clock gives "now" in
// that zone and can be replaced, so that tests run at any moment they choose.
#include <date/tz.h>

#include <chrono>
#include <functional>

namespace orvane::calendar {

using LocalDateTime = date::local_time<std::chrono::microseconds>;
using LocalDate = date::local_days;

// Europe/Berlin from the system's tz database.
const date::time_zone& practice_zone();

class PracticeClock {
public:
    using NowFn = std::function<std::chrono::system_clock::time_point()>;

    // The real clock in the practice's zone.
    PracticeClock();
    PracticeClock(const date::time_zone& zone, NowFn now);

    // A clock standing still at `local_now` in `zone` (for tests and benches).
    static PracticeClock fixed(const date::time_zone& zone, LocalDateTime local_now);

    const date::time_zone& zone() const { return *zone_; }
    std::chrono::system_clock::time_point now_utc() const;
    LocalDateTime now_local() const;
    LocalDate today() const;

private:
    const date::time_zone* zone_;
    NowFn now_;
};

}  // namespace orvane::calendar
