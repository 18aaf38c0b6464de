#include "calendar/reconciliation.h"

#include <gtest/gtest.h>

#include "calendar_fixture.h"

namespace orvane::calendar {
namespace {

using test::at;
using test::CalendarTest;
using test::Row;

class Reconciliation : public CalendarTest {
protected:
    ReconciliationRanges ranges(LocalDateTime ws, LocalDateTime we, int chunk = 365) {
        auto db = open_appointment_db(db_path());
        return reconciliation_ranges(db, ws, we, chunk);
    }
    std::vector<std::string> uids() {
        auto db = open_appointment_db(db_path());
        auto s = db.prepare("SELECT caldav_uid FROM termine ORDER BY id");
        std::vector<std::string> out;
        while (s.step()) out.push_back(s.columnOptionalText(0).value_or("NULL"));
        return out;
    }
};

const LocalDateTime kWs = at(2026, 1, 1);
const LocalDateTime kWe = at(2027, 1, 1);

TEST_F(Reconciliation, CoverIsTheWindowWhenNothingLiesOutside) {
    auto r = ranges(kWs, kWe);
    EXPECT_EQ(r.cover_start, kWs);
    EXPECT_EQ(r.cover_end, kWe);
    EXPECT_TRUE(r.extra_ranges.empty());

    insert({"a", "2026-03-01T10:00:00", ""});
    insert({"b", "2026-11-30T10:00:00", ""});
    // Rows that are not synced, have no identifier or an unreadable start widen nothing.
    insert({"c", "2019-05-05T10:00:00", "", std::string("booked_by_voicebot")});
    insert({std::nullopt, "2019-05-05T10:00:00", ""});
    insert({"d", "05.05.2019", ""});
    insert({"e", "", ""});
    r = ranges(kWs, kWe);
    EXPECT_EQ(r.cover_start, kWs);
    EXPECT_EQ(r.cover_end, kWe);
    EXPECT_TRUE(r.extra_ranges.empty());
}

TEST_F(Reconciliation, OldAndFutureRowsWidenTheCoverInBoundedChunks) {
    insert({"old", "2023-01-01T10:00:00", ""});
    insert({"future", "2027-03-10T08:30:00", ""});
    const auto r = ranges(kWs, kWe);
    EXPECT_EQ(r.cover_start, at(2022, 12, 31, 10));
    EXPECT_EQ(r.cover_end, at(2027, 3, 11, 8, 30));
    const date::days year(365);
    const std::vector<TimeWindow> expected{
        {at(2022, 12, 31, 10), at(2022, 12, 31, 10) + year},
        {at(2022, 12, 31, 10) + year, at(2022, 12, 31, 10) + 2 * year},
        {at(2022, 12, 31, 10) + 2 * year, at(2022, 12, 31, 10) + 3 * year},
        {at(2022, 12, 31, 10) + 3 * year, kWs},
        {kWe, at(2027, 3, 11, 8, 30)},
    };
    EXPECT_EQ(r.extra_ranges, expected);
    // Together the chunks tile the cover outside the window, each at most chunk_days long.
    const auto small = ranges(kWs, kWe, 100);
    EXPECT_EQ(small.extra_ranges.front().first, small.cover_start);
    for (std::size_t i = 0; i + 1 < small.extra_ranges.size(); ++i) {
        if (small.extra_ranges[i].second != kWs) {
            EXPECT_EQ(small.extra_ranges[i].second, small.extra_ranges[i + 1].first);
        }
        EXPECT_LE(small.extra_ranges[i].second - small.extra_ranges[i].first, date::days(100));
    }
    EXPECT_EQ(small.extra_ranges.back().second, small.cover_end);
    auto db = open_appointment_db(db_path());
    EXPECT_THROW(reconciliation_ranges(db, kWs, kWe, 0), std::invalid_argument);
}

TEST_F(Reconciliation, PruningDeletesUnseenSyncedRowsInsideTheBounds) {
    insert({"lower", "2026-01-01T00:00:00", ""});
    insert({"inside", "2026-06-01T09:00:00", ""});
    insert({"seen", "2026-06-02T09:00:00", ""});
    insert({"upper", "2027-01-01T00:00:00", ""});
    insert({"before", "2025-12-31T23:59:59", ""});
    insert({"local", "2026-06-03T09:00:00", "", std::string("booked_by_voicebot")});
    insert({std::nullopt, "2026-06-04T09:00:00", ""});

    auto db = open_appointment_db(db_path());
    {
        orvane::common::sqlite::Transaction tx(db);
        EXPECT_EQ(prune_deleted_appointments(db, {}, kWs, kWe), 3);
        // Nothing is committed: a caller that rolls back keeps the rows.
    }
    EXPECT_EQ(uids().size(), 7u);

    orvane::common::sqlite::Transaction tx(db);
    EXPECT_EQ(prune_deleted_appointments(db, {"seen"}, kWs, kWe), 2);
    EXPECT_EQ(prune_deleted_appointments(db, {"seen"}, kWs, kWe), 0);
    tx.commit();
    EXPECT_EQ(uids(), (std::vector<std::string>{"seen", "upper", "before", "local", "NULL"}));
}

}  // namespace
}  // namespace orvane::calendar
