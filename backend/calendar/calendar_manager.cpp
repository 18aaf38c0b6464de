/*
 * Answers a call's two calendar questions, which times of a date are free and whether a chosen
 * time can be booked, with finished German sentences. Both paths read the caller's text with the
 * strict date readers, lay out the day's grid of slots from the weekly schedule and test slots
 * against stored rows with overlaps. The availability check opens no transaction of its own, so
 * its list can be outdated by the time a booking arrives; the booking therefore repeats the grid
 * and clash tests itself. Each call opens its own database connection, and the members set by the
 * constructor are what the calls share.
 */
#include "calendar/calendar_manager.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

#include "calendar/appointment_db.h"
#include "calendar/booked_range.h"
#include "calendar/date_text.h"
#include "orvane/common/unicode_text.h"

namespace orvane::calendar {
namespace {

using orvane::common::py_strip;
using orvane::common::sqlite::Database;
using orvane::common::sqlite::SqliteError;
using orvane::common::sqlite::Transaction;

// Monday comes first because the result of weekday_index is used directly as the index; another
// order would name the wrong day.
const std::array<const char*, 7> kWeekdayNames{"Montag", "Dienstag", "Mittwoch", "Donnerstag",
                                               "Freitag", "Samstag",  "Sonntag"};

// Limits the times listed, not the number reported: with 14 free slots the text says 14 and lists
// the first ten.
constexpr std::size_t kMaxListedSlots = 10;

// A day with a break gives "08:00-12:00 und 14:00-17:00"; a day without intervals gives an empty
// text.
std::string hours_text(const std::vector<OpeningInterval>& day) {
    std::string out;
    for (const OpeningInterval& i : day) {
        if (!out.empty()) out += " und ";
        char b[32];
        std::snprintf(b, sizeof b, "%02d:%02d-%02d:%02d", i.start.hour, i.start.minute, i.end.hour, i.end.minute);
        out += b;
    }
    return out;
}

// Cuts to the first `n` code points (a stray continuation byte counts with
// the character before it).
std::string first_codepoints(const std::string& text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            // The cut falls where character n + 1 begins, so a multi-byte character stays whole:
            // "Jörg" cut to 2 gives the three bytes of "Jö".
            if (count == n) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

}  // namespace

// Replacing comes before trimming, so a line break or bracket at either end disappears altogether
// instead of leaving a blank.
std::string sanitize_field(std::string_view text, std::size_t max_chars) {
    std::string cleaned(text);
    for (char& c : cleaned) {
        if (c == '\r' || c == '\n' || c == '\t' || c == '<' || c == '>') c = ' ';
    }
    return first_codepoints(py_strip(cleaned), max_chars);
}

std::string new_booking_uid() {
    std::random_device rd;
    std::array<unsigned char, 16> b{};
    // Each draw supplies four bytes, lowest first, so four draws fill the sixteen.
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const unsigned v = rd();
        for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    // Sets the UUID's version and variant bits: the third group then starts with 4 and the fourth
    // with 8, 9, a or b. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[40];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return std::string("voicebot-") + out;
}

// If ensure_sqlite_db throws, no object comes into being. The path it returns is the one each
// later call opens.
CalendarManager::CalendarManager(std::string_view db_path, int slot_duration,
                                 const nlohmann::ordered_json& opening_hours, CalendarRuntime runtime)
    : db_path_(ensure_sqlite_db(db_path)),
      slot_duration_(clamp_slot_duration(slot_duration)),
      schedule_(parse_schedule(opening_hours)),
      runtime_(std::move(runtime)) {}

std::vector<LocalDateTime> CalendarManager::opening_slots(LocalDate day) const {
    return calendar::opening_slots(schedule_, day, std::chrono::minutes(slot_duration_));
}

std::string CalendarManager::check_availability(std::string_view date_str, const CalendarLog& log) const {
    const std::string date_text = py_strip(date_str);
    // One-digit months and days pass too, so "2026-3-5" is read as 5 March. The answers repeat the
    // text as given, not a normalised date.
    const auto day = read_tool_date(date_text);
    if (!day) return "Fehler: Ungültiges Datumsformat. Bitte YYYY-MM-DD (z.B. 2026-10-26) verwenden.";
    // Today itself is accepted here; its times that have already passed are dropped further down,
    // against the current time.
    const LocalDate today = runtime_.clock.today();
    if (*day < today) return "Fehler: Das Datum " + date_text + " liegt in der Vergangenheit.";

    const int weekday = weekday_index(*day);
    const std::string weekday_name = kWeekdayNames[static_cast<std::size_t>(weekday)];
    const std::string today_tag = "[HEUTE: " + ymd_text(today) + "] Am " + date_text + " (" + weekday_name + ")";
    const std::vector<LocalDateTime> grid = opening_slots(*day);
    // An empty grid means the practice is closed that day, which the caller must hear differently
    // from a day that is fully booked.
    if (grid.empty()) return today_tag + " finden generell keine Sprechstunden statt (Praxis geschlossen).";
    const std::string hours = hours_text(schedule_[static_cast<std::size_t>(weekday)]);

    const std::chrono::minutes slot(slot_duration_);
    const LocalDateTime day_start(*day);
    // The last microsecond of the day, 23:59:59.999999. An appointment that starts at the next
    // midnight, or ended at this day's midnight, fails the test below and blocks nothing.
    const LocalDateTime day_last = day_start + std::chrono::hours(24) - std::chrono::microseconds(1);
    std::vector<BookedRange> blocked;
    try {
        Database db = open_appointment_db(db_path_, runtime_.busy_timeout);
        std::string error;
        // The visitor returns true throughout because every appointment of the day matters here;
        // the booking's visitor returns false at its first clash to end the scan.
        visit_rows_near(db, day_start, day_start + date::days(1), [&](const orvane::common::sqlite::Statement& rows) {
            const std::string_view start = rows.columnView(0);
            if (start.empty()) return true;
            const auto range = read_booked_range(start, rows.columnView(1), slot, runtime_.clock.zone(), error);
            // An unreadable row is reported and passed over, so one bad entry does not cost the
            // caller the whole answer.
            if (!range) {
                log_detail(log, unreadable_row_line(start, error));
                return true;
            }
            if (range->start < day_last && range->end > day_start) {
                blocked.push_back(*range);
                // Tested here as well as in log_detail, so that the text is not built for each row
                // when nobody listens.
                if (log) {
                    log_detail(log, "[Kalender-Check] Blockiertes Fenster erkannt: " + dm_hm_text(range->start) +
                                        " - " + hm_text(range->end) + " (Patient: " +
                                        rows.columnOptionalText(2).value_or("None") + ")");
                }
            }
            return true;
        });
    } catch (const SqliteError& e) {
        return std::string("Datenbankfehler: ") + e.what();
    }

    // Read after the database work, so time spent waiting for a lock counts. A slot that starts
    // exactly now is no longer offered.
    const LocalDateTime now = runtime_.clock.now_local();
    std::vector<LocalDateTime> free_slots;
    for (const LocalDateTime& start : grid) {
        if (start <= now) continue;
        const BookedRange candidate{start, start + slot};
        // Every grid time is tested against every block, so an appointment longer than one slot
        // removes each time it overlaps.
        const bool taken =
            std::any_of(blocked.begin(), blocked.end(), [&](const BookedRange& b) { return overlaps(candidate, b); });
        if (!taken) free_slots.push_back(start);
    }
    if (free_slots.empty()) return today_tag + " sind alle Termine belegt.";

    std::string listed;
    for (std::size_t i = 0; i < free_slots.size() && i < kMaxListedSlots; ++i) {
        if (i) listed += ", ";
        listed += hm_text(free_slots[i]);
    }
    return "[HEUTE: " + ymd_text(today) + "] Sprechzeiten am " + weekday_name + ": " + hours + " Uhr. Am " +
           date_text + " sind " + std::to_string(free_slots.size()) + " Termine frei. Freie Zeiten: " + listed +
           " Uhr. (WICHTIG: Biete NUR Zeiten aus dieser Liste an und nenne dem Patienten HÖCHSTENS DREI davon auf "
           "einmal!)";
}

// The cheap checks of form, past, grid and required data come first, so a request that fails them
// never opens the database.
std::string CalendarManager::book_appointment(const BookingRequest& request, const CalendarLog& log) const {
    const std::string date_text = py_strip(request.date);
    const std::string time_text = py_strip(request.time);
    // The two texts are joined with a blank because the format expects date, white space, time.
    // "9:05" is accepted, while "09:05:00" is refused for its leftover ":00".
    const auto start = read_tool_date_time(date_text + " " + time_text);
    if (!start) return "Fehler: Ungültiges Format. Zwingend JJJJ-MM-TT und HH:MM verwenden.";
    if (*start < runtime_.clock.now_local()) return "Fehler: Termine in der Vergangenheit können nicht gebucht werden.";

    const std::vector<LocalDateTime> grid = opening_slots(date::floor<date::days>(*start));
    // The start must equal a grid time exactly: if the grid runs 08:00, 08:15, 08:30, a request
    // for 08:10 is refused, not rounded.
    if (std::find(grid.begin(), grid.end(), *start) == grid.end()) {
        return "FEHLER: Der Termin " + date_text + " um " + time_text +
               " Uhr liegt außerhalb der Sprechzeiten, in der Pause oder in einem blockierten Raster! Bitte nutze "
               "ZWINGEND das Tool 'check_availability' für den " +
               date_text + ", um die tatsächlich gültigen Zeiten zu erhalten.";
    }

    const std::string name = sanitize_field(request.patient_name, 80);
    const std::string birth = sanitize_field(request.patient_birthdate, 30);
    const std::string reason = sanitize_field(request.reason, 120);
    const std::string phone = sanitize_field(request.caller_number, 50);
    // Judged after the clean-up, so a name made up only of blanks or angle brackets counts as
    // missing. Reason and phone may stay empty.
    if (name.empty() || birth.empty())
        return "Fehler: Für eine Buchung ist Vor- und Nachname sowie das Geburtsdatum zwingend erforderlich.";

    const std::chrono::minutes slot(slot_duration_);
    // The length comes from the configured slot, since a request carries no end time.
    const BookedRange wanted{*start, *start + slot};
    const std::string uid = new_booking_uid();
    try {
        Database db = open_appointment_db(db_path_, runtime_.booking_busy_timeout);
        // The write lock covers the clash scan too: no other writer can
        // book the slot between the scan and the insert.
        Transaction tx(db);
        std::string error;
        // Carries the finding out of the visitor, whose own return value only steers the scan.
        bool clash = false;
        visit_rows_near(db, wanted.start, wanted.end, [&](const orvane::common::sqlite::Statement& rows) {
            const std::string_view stored = rows.columnView(0);
            if (stored.empty()) return true;
            const auto range = read_booked_range(stored, rows.columnView(1), slot, runtime_.clock.zone(), error);
            if (!range) {
                log_detail(log, unreadable_row_line(stored, error));
                return true;
            }
            if (!overlaps(*range, wanted)) return true;
            log_detail(log, "[Kalender-Check] Buchungskollision mit bestehendem Termin erkannt: " +
                                ymd_hm_text(range->start) + " bis " + hm_text(range->end));
            clash = true;
            return false;
        });
        if (clash)
            return "Buchung abgelehnt: Termin " + date_text + " um " + time_text + " Uhr ist bereits anderweitig vergeben.";
        // The bound values must keep the order of the column list. Start and end are stored as
        // local time without an offset, which parse_db_date reads back unchanged.
        db.prepare(
              "INSERT INTO termine (caldav_uid, patient_name, patient_phone, start_time, end_time, reason, status, "
              "created_at, patient_birthdate) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bindAll(uid, name, phone, iso_text(wanted.start), iso_text(wanted.end), reason,
                     std::string(kStatusBooked), iso_text(runtime_.clock.now_local()), birth)
            .run();
        // The success text is built only after the commit; if the commit throws SqliteError, the
        // caller gets the error text without "ERFOLG".
        tx.commit();
    } catch (const SqliteError& e) {
        return std::string("Datenbankfehler bei Buchung: ") + e.what();
    }
    return "ERFOLG: Termin fest gebucht am " + date_text + " um " + time_text + " Uhr für " + name + " (Geb: " +
           birth + ").";
}

}  // namespace orvane::calendar
