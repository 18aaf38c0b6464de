// How long the call dialog's two calendar tools take as termine.db grows:
//  - CheckAvailability: the free times of one day (the day's index search
//    plus the rows whose dates the search cannot order);
//  - Book: one booking, clash search and insert under the write lock (the
//    row is removed again outside the timing, found through the start
//    index: removing it by its status read the whole table between two
//    bookings, and that scan's trail through the CPU and page caches made
//    the next booking slower the larger the table);
//  - BareDaySelect: the same day's rows fetched with one plain sqlite3 query
//    on a fresh connection, as a floor to compare against.
// Each runs at 100, 10,000, 100,000 and 1,000,000 rows. Goals: availability
// at most 1 ms at 100,000 rows and at 1,000,000 within 2x of its time at
// 10,000; a booking at 100,000 rows within 1.2x of its time at 100.
// Usage: bench_calendar_queries [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "calendar/appointment_db.h"
#include "calendar/calendar_manager.h"
#include "calendar/date_text.h"

namespace {

namespace fs = std::filesystem;
using orvane::calendar::LocalDateTime;

LocalDateTime day_at(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
    return LocalDateTime(date::local_days(date::year(y) / date::month(m) / date::day(d))) + std::chrono::hours(h) +
           std::chrono::minutes(min);
}

const LocalDateTime kNow = day_at(2026, 10, 19, 7);
const LocalDateTime kTarget = day_at(2026, 10, 26);

// One database per size, filled once: 20 appointments a day on the days
// before the target day, and four on the target day itself.
struct Fixture {
    fs::path dir;
    std::string path;
};

const Fixture& fixture(int rows) {
    static std::map<int, std::unique_ptr<Fixture>> made;
    auto& slot = made[rows];
    if (slot) return *slot;
    slot = std::make_unique<Fixture>();
    slot->dir = fs::temp_directory_path() / ("orvane-calendar-bench-" + std::to_string(rows));
    fs::remove_all(slot->dir);
    fs::create_directories(slot->dir);
    slot->path = orvane::calendar::ensure_sqlite_db((slot->dir / "termine.db").string());
    auto db = orvane::calendar::open_appointment_db(slot->path);
    orvane::common::sqlite::Transaction tx(db);
    auto insert = db.prepare(
        "INSERT INTO termine (caldav_uid, patient_name, patient_birthdate, patient_phone, start_time, end_time, "
        "reason, status, created_at) VALUES (?, 'Max Muster', '01.02.1980', '+4930123456', ?, ?, 'Kontrolle', "
        "'synced', '2026-01-01T00:00:00')");
    for (int i = 0; i < rows; ++i) {
        LocalDateTime start;
        if (i < 4) {
            start = kTarget + std::chrono::hours(8) + std::chrono::minutes(30 * i);
        } else {
            const int k = i - 4;
            start = kTarget - date::days(1 + k / 20) + std::chrono::hours(8) + std::chrono::minutes(15 * (k % 20));
        }
        insert.bindAll("srv-" + std::to_string(i), orvane::calendar::iso_text(start),
                       orvane::calendar::iso_text(start + std::chrono::minutes(15)));
        insert.run();
        insert.reset();
    }
    tx.commit();
    return *slot;
}

orvane::calendar::CalendarManager manager(const Fixture& f) {
    return orvane::calendar::CalendarManager(f.path, 15, "", {orvane::calendar::PracticeClock::fixed(orvane::calendar::practice_zone(), kNow)});
}

void CheckAvailability(benchmark::State& state) {
    const auto m = manager(fixture(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        std::string answer = m.check_availability("2026-10-26");
        if (answer.find("Termine frei") == std::string::npos) state.SkipWithError(answer.c_str());
        benchmark::DoNotOptimize(answer);
    }
}

void Book(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)));
    const auto m = manager(f);
    for (auto _ : state) {
        std::string answer = m.book_appointment({"2026-10-26", "11:45", "Erika Muster", "03.04.1985", "", ""});
        if (answer.rfind("ERFOLG", 0) != 0) state.SkipWithError(answer.c_str());
        state.PauseTiming();
        auto db = orvane::calendar::open_appointment_db(f.path);
        db.exec(
            "DELETE FROM termine WHERE start_time = '2026-10-26T11:45:00' AND end_time = '2026-10-26T12:00:00' AND "
            "status = 'booked_by_voicebot'");
        state.ResumeTiming();
    }
}

void BareDaySelect(benchmark::State& state) {
    const Fixture& f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("open failed");
        sqlite3_busy_timeout(db, 15000);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT start_time, end_time, patient_name FROM termine WHERE start_time >= ? AND "
                           "start_time < ?",
                           -1, &s, nullptr);
        sqlite3_bind_text(s, 1, "2026-10-26T00:00:00", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 2, "2026-10-27T00:00:00", -1, SQLITE_STATIC);
        int n = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(s, 0));
            ++n;
        }
        sqlite3_finalize(s);
        sqlite3_close_v2(db);
        if (n != 4) state.SkipWithError("unexpected row count");
    }
}

BENCHMARK(CheckAvailability)->Arg(100)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(Book)->Arg(100)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BareDaySelect)->Arg(100)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
