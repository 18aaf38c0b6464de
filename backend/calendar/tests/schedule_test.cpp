#include "calendar/schedule.h"

#include <gtest/gtest.h>

#include "calendar_fixture.h"

namespace orvane::calendar {
namespace {

using nlohmann::ordered_json;
using test::at;

OpeningInterval iv(int h1, int m1, int h2, int m2) { return {{h1, m1}, {h2, m2}}; }

TEST(ParseSchedule, FallsBackToTheDefaultWeek) {
    const std::vector<ordered_json> inputs{
        "",
        "   ",
        ordered_json(),
        ordered_json::object(),
        "{}",
        R"({"monday": ["08:00-12:00"], "tuesday": ["08:00-12:00"]})",
        R"({"mo": "08:00-12:00", "di": "14:00-17:00"})",
        "[\"08:00-12:00\"]",
        "mo: 08:00-12:00",
        R"({"mo": ["08:00-12:00"],})",
        ordered_json(42),
        ordered_json::array({"08:00-12:00"}),
    };
    for (const auto& raw : inputs) EXPECT_EQ(parse_schedule(raw), default_schedule()) << raw.dump();
    const WeeklySchedule d = default_schedule();
    EXPECT_EQ(d[2], (std::vector<OpeningInterval>{iv(8, 0, 12, 0)}));
    EXPECT_EQ(d[3], (std::vector<OpeningInterval>{iv(8, 0, 12, 0), iv(14, 0, 17, 0)}));
    EXPECT_TRUE(d[5].empty());
    EXPECT_TRUE(d[6].empty());
}

TEST(ParseSchedule, NamedDaysOnlyAndTheLaterKeyWins) {
    const WeeklySchedule only_monday = parse_schedule(R"({"mo": ["14:00-17:00", "08:00-12:00"]})");
    EXPECT_EQ(only_monday[0], (std::vector<OpeningInterval>{iv(8, 0, 12, 0), iv(14, 0, 17, 0)}));
    for (int d = 1; d < 7; ++d) EXPECT_TRUE(only_monday[static_cast<std::size_t>(d)].empty()) << d;

    const WeeklySchedule all_closed =
        parse_schedule(R"({"mo": [], "di": [], "mi": [], "do": [], "fr": [], "sa": [], "so": []})");
    for (const auto& day : all_closed) EXPECT_TRUE(day.empty());

    ordered_json direct = ordered_json::object();
    direct["  Montag "] = {"08:00-09:00"};
    direct["MO"] = {"10:00-11:00"};
    direct["0"] = {"12:00-13:00"};
    direct["Sun"] = {"09:00-10:00"};
    const WeeklySchedule keys = parse_schedule(direct);
    EXPECT_EQ(keys[0], (std::vector<OpeningInterval>{iv(12, 0, 13, 0)}));
    EXPECT_EQ(keys[6], (std::vector<OpeningInterval>{iv(9, 0, 10, 0)}));
    EXPECT_EQ(parse_schedule(R"({"mo": ["08:00-09:00"], "montag": ["10:00-11:00"]})")[0],
              (std::vector<OpeningInterval>{iv(10, 0, 11, 0)}));
    // Overlapping intervals stay as given, equal starts in their order.
    EXPECT_EQ(parse_schedule(R"({"fr": ["09:00-10:00", "08:00-12:00", "09:00-09:30"]})")[4],
              (std::vector<OpeningInterval>{iv(8, 0, 12, 0), iv(9, 0, 10, 0), iv(9, 0, 9, 30)}));
}

TEST(ParseSchedule, IntervalTexts) {
    // One or two digits of hour, exactly two of minute, ASCII white space
    // (blank, tab, line breaks, vertical tab, form feed) around the hyphen;
    // the whole item is trimmed first.
    struct Case {
        const char* item;
        std::optional<OpeningInterval> taken;
    };
    for (const Case& c : std::vector<Case>{{"8:00-12:00", iv(8, 0, 12, 0)},
                                           {"08:00 - 12:00", iv(8, 0, 12, 0)},
                                           {"  08:00-12:00\t", iv(8, 0, 12, 0)},
                                           {"23:00-23:59", iv(23, 0, 23, 59)},
                                           {"0:00-1:00", iv(0, 0, 1, 0)},
                                           {"00:00-23:59", iv(0, 0, 23, 59)},
                                           {"08:00-9:30", iv(8, 0, 9, 30)},
                                           {"08:00\t-\t12:00", iv(8, 0, 12, 0)},
                                           {"08:00\n-\r12:00", iv(8, 0, 12, 0)},
                                           {"08:00\v \f-12:00", iv(8, 0, 12, 0)},
                                           {"08:00-12:00\u00a0", iv(8, 0, 12, 0)},  // trimmed as Python trims
                                           {"08:00-12", std::nullopt},
                                           {"08.00-12.00", std::nullopt},
                                           {"24:00-08:00", std::nullopt},
                                           {"12:00-08:00", std::nullopt},
                                           {"08:00-08:00", std::nullopt},
                                           {"23:59-23:59", std::nullopt},
                                           {"08:60-09:00", std::nullopt},
                                           {"08:00-09:75", std::nullopt},
                                           {"008:00-09:00", std::nullopt},
                                           {"08:001-12:00", std::nullopt},
                                           {"8:0-9:00", std::nullopt},
                                           {"1:00-2:0", std::nullopt},
                                           {"08:00-12:00:00", std::nullopt},
                                           {"-08:00-12:00", std::nullopt},
                                           {"08:00 -- 12:00", std::nullopt},
                                           {"08:00 12:00", std::nullopt},
                                           {"08:00-\u00a012:00", std::nullopt},  // no Unicode space inside
                                           {"\u0660\u0668:\u0660\u0660-\u0661\u0662:\u0660\u0660", std::nullopt},
                                           {"08:00-12:00 Uhr", std::nullopt},
                                           {"", std::nullopt}}) {
        ordered_json raw = ordered_json::object();
        raw["mo"] = {c.item};
        raw["di"] = {"08:00-09:00"};
        const std::vector<OpeningInterval> monday = parse_schedule(raw)[0];
        EXPECT_EQ(monday, c.taken ? std::vector<OpeningInterval>{*c.taken} : std::vector<OpeningInterval>{}) << c.item;
    }
    ordered_json mixed = ordered_json::object();
    mixed["mi"] = ordered_json::array({8, nullptr, "09:00-10:00", ordered_json::array({"10:00-11:00"})});
    EXPECT_EQ(parse_schedule(mixed)[2], (std::vector<OpeningInterval>{iv(9, 0, 10, 0)}));
}

TEST(ParseSchedule, LongIntervalTextsAreReadWithoutRecursing) {
    const std::string blanks(100000, ' ');
    ordered_json raw = ordered_json::object();
    raw["mo"] = {"08:00" + blanks + "-" + blanks + "12:00", "08:00" + blanks + "x", std::string(100000, '0')};
    EXPECT_EQ(parse_schedule(raw)[0], (std::vector<OpeningInterval>{iv(8, 0, 12, 0)}));
}

std::vector<std::string> grid(const WeeklySchedule& s, LocalDate day, int step) {
    std::vector<std::string> out;
    for (const auto& t : opening_slots(s, day, std::chrono::minutes(step))) out.push_back(hm_text(t));
    return out;
}

TEST(OpeningSlots, GridFollowsEachIntervalsOwnStart) {
    const LocalDate monday = date::floor<date::days>(at(2026, 10, 26));
    auto monday_with = [](std::vector<std::string> items) {
        ordered_json raw = ordered_json::object();
        raw["mo"] = items;
        return parse_schedule(raw);
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(grid(monday_with({"08:10-09:00"}), monday, 15), (V{"08:10", "08:25", "08:40"}));
    EXPECT_EQ(grid(monday_with({"08:00-08:20"}), monday, 15), (V{"08:00"}));
    EXPECT_EQ(grid(monday_with({"08:00-08:10"}), monday, 15), V{});
    EXPECT_EQ(grid(monday_with({"08:00-12:00", "09:00-10:00"}), monday, 30),
              (V{"08:00", "08:30", "09:00", "09:30", "10:00", "10:30", "11:00", "11:30", "09:00", "09:30"}));
    // Morning and afternoon with the break between them.
    const V day = grid(default_schedule(), monday, 60);
    EXPECT_EQ(day, (V{"08:00", "09:00", "10:00", "11:00", "14:00", "15:00", "16:00"}));

    const LocalDate wednesday = monday + date::days(2);
    const V wed = grid(default_schedule(), wednesday, 15);
    ASSERT_EQ(wed.size(), 16u);
    EXPECT_EQ(wed.front(), "08:00");
    EXPECT_EQ(wed.back(), "11:45");
    EXPECT_TRUE(grid(default_schedule(), monday + date::days(5), 15).empty());
    EXPECT_TRUE(grid(default_schedule(), monday + date::days(6), 15).empty());
    EXPECT_EQ(weekday_index(monday), 0);
    EXPECT_EQ(weekday_index(monday + date::days(6)), 6);
}

TEST(SlotDuration, ConvertsAndLimits) {
    struct Case {
        nlohmann::json value;
        int expected;
    };
    for (const Case& c : std::vector<Case>{{3, 5},
                                           {0, 5},
                                           {-10, 5},
                                           {200, 120},
                                           {7.9, 7},
                                           {"30", 30},
                                           {" +45 ", 45},
                                           {"1_5", 15},
                                           {true, 5},
                                           {99999999999999999.0, 120}}) {
        EXPECT_EQ(slot_duration_from_json(c.value), c.expected) << c.value.dump();
    }
    for (const nlohmann::json& bad : {nlohmann::json("7.5"), nlohmann::json("abc"), nlohmann::json(""),
                                      nlohmann::json("1__5"), nlohmann::json(), nlohmann::json::array()}) {
        EXPECT_THROW(slot_duration_from_json(bad), std::invalid_argument) << bad.dump();
    }
}

}  // namespace
}  // namespace orvane::calendar
