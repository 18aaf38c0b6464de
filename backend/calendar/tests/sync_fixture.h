#pragma once
// What the sync tests share: a database with pending bookings, the rows read
// back, every log line with its flag, and the service on a fixed clock.
#include <gtest/gtest.h>

#include <map>

#include "calendar/sync_service.h"
#include "calendar_fixture.h"

namespace orvane::calendar {
inline void PrintTo(const SyncResult& r, std::ostream* os) {
    *os << (r.success ? "{true, \"" : "{false, \"") << r.message << "\"}";
}
}  // namespace orvane::calendar

namespace orvane::calendar::test {

// 2026-10-19 07:00 in Berlin (summer time until the 25th).
inline LocalDateTime sync_now() { return at(2026, 10, 19, 7); }

struct Booking {
    std::string uid;
    std::string name;
    std::string start;
    std::string end;
    std::optional<std::string> phone, reason, birthdate;
};

struct StoredRow {
    std::string uid, name, start, end, status, created_at;
    std::optional<std::string> phone, reason, birthdate;
};

struct SyncLog {
    std::vector<std::pair<std::string, bool>> lines;
    CalendarLog fn() {
        return [this](const std::string& text, bool detail) { lines.emplace_back(text, detail); };
    }
    bool has(const std::string& text, bool detail) const {
        for (const auto& l : lines)
            if (l.first == text && l.second == detail) return true;
        return false;
    }
    bool any_contains(const std::string& part) const {
        for (const auto& l : lines)
            if (l.first.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::string out;
        for (const auto& l : lines) out += (l.second ? "[d] " : "[n] ") + l.first + "\n";
        return out;
    }
};

class SyncTest : public CalendarTest {
protected:
    void book(const Booking& b) const {
        auto db = open_appointment_db(db_path());
        auto text = [](const std::optional<std::string>& v) -> orvane::common::sqlite::Value {
            if (v) return *v;
            return nullptr;
        };
        db.prepare(
              "INSERT INTO termine (caldav_uid, patient_name, patient_phone, reason, patient_birthdate, start_time, "
              "end_time, status, created_at) VALUES (?,?,?,?,?,?,?,'booked_by_voicebot','2026-10-18T12:00:00')")
            .bindAll(b.uid, b.name, text(b.phone), text(b.reason), text(b.birthdate), b.start, b.end)
            .run();
    }

    // Every row by its identifier (rows without one under "").
    std::map<std::string, StoredRow> rows() const {
        auto db = open_appointment_db(db_path());
        auto s = db.prepare(
            "SELECT caldav_uid, patient_name, start_time, end_time, status, created_at, patient_phone, reason, "
            "patient_birthdate FROM termine");
        std::map<std::string, StoredRow> out;
        while (s.step()) {
            StoredRow r{s.columnText(0), s.columnText(1), s.columnText(2), s.columnText(3), s.columnText(4),
                        s.columnText(5), s.columnOptionalText(6), s.columnOptionalText(7), s.columnOptionalText(8)};
            out[r.uid] = r;
        }
        return out;
    }

    CaldavSyncService service(SyncRuntime runtime = {}) const {
        runtime.clock = clock_at(sync_now());
        runtime.caldav_http.total_timeout = std::chrono::seconds(20);
        runtime.graph_http.total_timeout = std::chrono::seconds(20);
        return CaldavSyncService(runtime);
    }
};

}  // namespace orvane::calendar::test
