#pragma once
// The practice calendar as one telephone call sees it: consultation hours,
// the free times of a date and the booking of one appointment.
//
// The two calendar tools of the call dialog hand the texts of
// check_availability and book_appointment unchanged to the language model;
// only a successful booking's text contains "ERFOLG". Ordinary failures
// (bad input, the past, a closed day, a clash, a database error) come back
// as German texts, never as exceptions. The object is immutable after
// construction and holds no connection, so several threads (a call's
// dialog, its calendar syncs) may use it at the same time.
#include "calendar/appointment_db.h"
#include "calendar/calendar_log.h"
#include "calendar/practice_clock.h"
#include "calendar/schedule.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace orvane::calendar {

// What the language model's booking tool passes; all texts as received.
struct BookingRequest {
    std::string date;               // YYYY-MM-DD
    std::string time;               // HH:MM
    std::string patient_name;       // first and last name
    std::string patient_birthdate;  // free text as the caller said it
    std::string reason;             // may be empty
    std::string caller_number;      // from the telephone line, may be empty
};

// What tests and benches replace: the clock and how long a statement waits
// for another connection's lock (a booking waits less: a caller is waiting).
struct CalendarRuntime {
    PracticeClock clock;
    std::chrono::milliseconds busy_timeout = kBusyTimeout;
    std::chrono::milliseconds booking_busy_timeout = kBookingBusyTimeout;
};

class CalendarManager {
public:
    // Creates or migrates the database (ensure_sqlite_db; its errors pass
    // through), limits the slot length to 5..120 minutes and parses the
    // consultation hours (a JSON object text, a decoded object, or empty for
    // the default week).
    explicit CalendarManager(std::string_view db_path, int slot_duration = 15,
                             const nlohmann::ordered_json& opening_hours = "", CalendarRuntime runtime = {});

    const std::string& db_path() const { return db_path_; }
    int slot_duration() const { return slot_duration_; }
    const WeeklySchedule& parsed_schedule() const { return schedule_; }
    const PracticeClock& clock() const { return runtime_.clock; }

    // The bookable starts of `day` (see calendar::opening_slots).
    std::vector<LocalDateTime> opening_slots(LocalDate day) const;

    // The free times of `date_str` (YYYY-MM-DD) as the tool's German text.
    std::string check_availability(std::string_view date_str, const CalendarLog& log = {}) const;

    // Books one slot after checking form, past, grid, required data and
    // clashes; the clash check and the insert hold the write lock together,
    // so two calls can never book one slot.
    std::string book_appointment(const BookingRequest& request, const CalendarLog& log = {}) const;

private:
    std::string db_path_;
    int slot_duration_;
    WeeklySchedule schedule_;
    CalendarRuntime runtime_;
};

// The booking's clean-up of a stored text: CR, LF, tab, "<" and ">" become
// blanks, then trimmed and cut to `max_chars` code points.
std::string sanitize_field(std::string_view text, std::size_t max_chars);

// "voicebot-" + a random version-4 UUID (36 lower-case characters).
std::string new_booking_uid();

}  // namespace orvane::calendar
