#pragma once
// A fresh HOME, a termine.db in it and a clock standing at a chosen moment
// of the practice's zone (Europe/Berlin).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "calendar/appointment_db.h"
#include "calendar/calendar_manager.h"
#include "calendar/date_text.h"
#include "orvane/testing/isolated_home.h"

namespace orvane::calendar::test {

// 2026-10-19 is a Monday; the tests' "now" defaults to 07:00 that day.
inline LocalDateTime at(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
    return LocalDateTime(date::local_days(date::year(y) / date::month(m) / date::day(d))) + std::chrono::hours(h) +
           std::chrono::minutes(min) + std::chrono::seconds(s);
}

inline PracticeClock clock_at(LocalDateTime t) { return PracticeClock::fixed(practice_zone(), t); }

struct Row {
    std::optional<std::string> uid;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::optional<std::string> status = std::string("synced");
    std::optional<std::string> name = std::string("Belegt");
};

class CalendarTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        db_path_ = (home() / "db" / "termine.db").string();
        ensure_sqlite_db(db_path_);
    }

    CalendarManager manager(LocalDateTime now = at(2026, 10, 19, 7), int slot = 15,
                            const nlohmann::ordered_json& hours = "",
                            std::chrono::milliseconds busy_timeout = kBusyTimeout) const {
        return CalendarManager(db_path_, slot, hours, {clock_at(now), busy_timeout});
    }

    void insert(const Row& r) const {
        auto db = open_appointment_db(db_path_);
        auto text = [](const std::optional<std::string>& v) -> orvane::common::sqlite::Value {
            if (v) return *v;
            return nullptr;
        };
        db.prepare("INSERT INTO termine (caldav_uid, start_time, end_time, status, patient_name) VALUES (?,?,?,?,?)")
            .bindAll(text(r.uid), text(r.start), text(r.end), text(r.status), text(r.name))
            .run();
    }

    std::int64_t count_rows() const {
        auto db = open_appointment_db(db_path_);
        auto s = db.prepare("SELECT COUNT(*) FROM termine");
        s.step();
        return s.columnInt(0);
    }

    const std::string& db_path() const { return db_path_; }

private:
    std::string db_path_;
};

// Collects the lines a calendar operation logs.
struct LogLines {
    std::vector<std::string> lines;
    CalendarLog fn() {
        return [this](const std::string& text, bool detail) {
            EXPECT_TRUE(detail) << text;
            lines.push_back(text);
        };
    }
};

}  // namespace orvane::calendar::test
