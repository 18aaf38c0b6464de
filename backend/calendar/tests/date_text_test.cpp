#include "calendar/date_text.h"

#include <gtest/gtest.h>

#include "calendar_fixture.h"

namespace orvane::calendar {
namespace {

using test::at;

struct ReadCase {
    const char* text;
    LocalDateTime expected;
};

// Europe/Berlin: CEST (+02:00) until 25 October 2026, CET (+01:00) after.
TEST(ParseDbDate, ReadsTheStoredAndServerForms) {
    const std::vector<ReadCase> cases{
        {"2026-10-26T09:15:00", at(2026, 10, 26, 9, 15)},
        {"2026-10-26 09:15", at(2026, 10, 26, 9, 15)},
        {"  2026-10-26T09:15:00  ", at(2026, 10, 26, 9, 15)},
        {"2026-10-26T09", at(2026, 10, 26, 9)},
        {"2026-10-26", at(2026, 10, 26)},
        {"20261026", at(2026, 10, 26)},
        {"20261026T091500", at(2026, 10, 26, 9, 15)},
        {"2026-10-26T08:15:00Z", at(2026, 10, 26, 9, 15)},
        {"2026-10-26T09:15:00+01:00", at(2026, 10, 26, 9, 15)},
        {"2026-10-26T10:15:00+0200", at(2026, 10, 26, 9, 15)},
        {"2026-10-26T03:15:00-05:00", at(2026, 10, 26, 9, 15)},
        {"20261026T081500Z", at(2026, 10, 26, 9, 15)},
        {"2026-07-01T08:00:00Z", at(2026, 7, 1, 10)},
        {"20261026 081500Z", at(2026, 10, 26, 9, 15)},
        {"20261026 0815009", at(2026, 10, 26, 8, 15)},
        {"20261026\t081500", at(2026, 10, 26, 8, 15)},
        {"20261026  81500", at(2026, 10, 26, 8, 15)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_db_date(std::string_view(c.text), practice_zone()), c.expected) << c.text;
    }
    const LocalDateTime frac = parse_db_date(std::string_view("2026-10-26T09:15:00.1234567"), practice_zone());
    EXPECT_EQ(frac, at(2026, 10, 26, 9, 15) + std::chrono::microseconds(123456));
}

TEST(ParseDbDate, RejectsWithTheReadersMessages) {
    struct Bad {
        std::optional<std::string> text;
        const char* message;
    };
    const std::vector<Bad> cases{
        {std::string(""), "Unbekanntes Datumsformat: "},
        {std::nullopt, "Unbekanntes Datumsformat: None"},
        {std::string("26.10.2026"), "Unbekanntes Datumsformat: 26.10.2026"},
        {std::string("2026-02-30T09:00:00"), "Unbekanntes Datumsformat: 2026-02-30T09:00:00"},
        {std::string("2026-10-26T24:00:00"), "Unbekanntes Datumsformat: 2026-10-26T24:00:00"},
        {std::string(" 2026-13-01 "), "Unbekanntes Datumsformat:  2026-13-01 "},
        {std::string("2026x026 1200000"), "time data '2026x026 120000' does not match format '%Y%m%d %H%M%S'"},
        {std::string("20260230"), "day is out of range for month"},
        {std::string("2026ab01"), "time data '2026ab01' does not match format '%Y%m%d'"},
        {std::string("20261301 081500"), "time data '20261301 081500' does not match format '%Y%m%d %H%M%S'"},
        {std::string("2026111 08150091"), "unconverted data remains: 9"},
        {std::string("20261026 081560"), "second must be in 0..59"},
        {std::string("00001026 081500"), "year 0 is out of range"},
        {std::string("2026102 081"), "Unbekanntes Datumsformat: 2026102 081"},
    };
    for (const auto& c : cases) {
        try {
            const auto view = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
            parse_db_date(view, practice_zone());
            ADD_FAILURE() << "accepted " << c.text.value_or("NULL");
        } catch (const DateParseError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(ToolDateReaders, ReadLikeStrptime) {
    // strptime's fields: %Y four digits; %m 1[0-2]|0[1-9]|[1-9]; %d
    // 3[01]|[12]\d|0[1-9]|[1-9]| [1-9] (a blank and a digit too); %H
    // 2[0-3]|[01]\d|\d; %M [0-5]\d|\d; each takes the first form that lets
    // the rest match, and whatever is left over fails. The blank between date
    // and time is any run of ASCII white space.
    struct Case {
        const char* text;
        std::optional<LocalDate> expected;
    };
    const auto day = [](int y, unsigned m, unsigned d) { return date::floor<date::days>(at(y, m, d)); };
    for (const Case& c : std::vector<Case>{{"2026-10-26", day(2026, 10, 26)},
                                           {"2026-1-5", day(2026, 1, 5)},
                                           {"2026-1-01", day(2026, 1, 1)},
                                           {"2026-10- 5", day(2026, 10, 5)},
                                           {"2026-10-3", day(2026, 10, 3)},
                                           {"2026-10-30", day(2026, 10, 30)},
                                           {"2026-10-31", day(2026, 10, 31)},
                                           {"2024-02-29", day(2024, 2, 29)},
                                           {"9999-12-31", day(9999, 12, 31)},
                                           {"2026-02-30", std::nullopt},
                                           {"2026-02-29", std::nullopt},
                                           {"2026-11-31", std::nullopt},
                                           {"2026-10-32", std::nullopt},
                                           {"2026-10-39", std::nullopt},
                                           {"2026-10-0", std::nullopt},
                                           {"2026-10-00", std::nullopt},
                                           {"2026-00-10", std::nullopt},
                                           {"2026-13-10", std::nullopt},
                                           {"2026-010-05", std::nullopt},
                                           {"2026-10-  5", std::nullopt},
                                           {"0000-01-01", std::nullopt},
                                           {"26-10-26", std::nullopt},
                                           {"2026-10-26x", std::nullopt},
                                           {"2026-10-1a", std::nullopt},
                                           {"2026-10-26 ", std::nullopt},
                                           {" 2026-10-26", std::nullopt},
                                           {"2026-10-2\t", std::nullopt},
                                           {"2026/10/26", std::nullopt},
                                           {"02026-10-26", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(read_tool_date(c.text), c.expected) << c.text;
    }
    struct TimeCase {
        const char* text;
        std::optional<LocalDateTime> expected;
    };
    for (const TimeCase& c : std::vector<TimeCase>{
             {"2026-10-26 09:15", at(2026, 10, 26, 9, 15)},
             {"2026-10-26 9:15", at(2026, 10, 26, 9, 15)},
             {"2026-10-26  9:5", at(2026, 10, 26, 9, 5)},
             {"2026-10-26\t9:15", at(2026, 10, 26, 9, 15)},
             {"2026-10-26\n\r\v\f 9:15", at(2026, 10, 26, 9, 15)},
             {"2026-10- 5 09:15", at(2026, 10, 5, 9, 15)},
             {"2026-10- 5  9:5", at(2026, 10, 5, 9, 5)},
             {"2026-10-3 9:15", at(2026, 10, 3, 9, 15)},
             {"2026-10-31 9:15", at(2026, 10, 31, 9, 15)},
             {"2026-1-5 9:5", at(2026, 1, 5, 9, 5)},
             {"2026-10-26 23:59", at(2026, 10, 26, 23, 59)},
             {"2026-10-26 20:5", at(2026, 10, 26, 20, 5)},
             {"2026-10-26 2:30", at(2026, 10, 26, 2, 30)},
             {"2026-10-26 19:15", at(2026, 10, 26, 19, 15)},
             {"2026-10-26 09:1", at(2026, 10, 26, 9, 1)},
             {"2026-10-26 24:00", std::nullopt},
             {"2026-10-26 25:00", std::nullopt},
             {"2026-10-26 09:60", std::nullopt},
             {"2026-10-26 9:60", std::nullopt},
             {"2026-10-26 9:5x", std::nullopt},
             {"2026-10-26 009:15", std::nullopt},
             {"2026-10-26 :15", std::nullopt},
             {"2026-10-26 9:", std::nullopt},
             {"2026-10-26 09:15 ", std::nullopt},
             {"2026-10-26 09:15:00", std::nullopt},
             {"2026-10-2609:15", std::nullopt},
             {"2026-10-26T09:15", std::nullopt},
             {"2026-10-26\u00a009:15", std::nullopt},
             {"2026-02-30 09:00", std::nullopt},
             {"2026-11-31 9:15", std::nullopt},
             {"2026-10-26", std::nullopt},
         }) {
        EXPECT_EQ(read_tool_date_time(c.text), c.expected) << c.text;
    }
}

TEST(ToolDateReaders, ReadLongTextsWithoutRecursing) {
    // What a language model hands in has no length of its own.
    const std::string blanks(200000, ' ');
    EXPECT_EQ(read_tool_date_time("2031-03-04" + blanks + "x"), std::nullopt);
    EXPECT_EQ(read_tool_date_time("2031-03-04" + blanks + "9:15"), at(2031, 3, 4, 9, 15));
    EXPECT_EQ(read_tool_date("2031-03-04" + blanks), std::nullopt);
    EXPECT_EQ(read_tool_date(std::string(200000, '2')), std::nullopt);
    EXPECT_THROW(parse_db_date("20261026" + blanks + "x", practice_zone()), DateParseError);
}

TEST(DateTexts, WriteTheStoredAndSpokenForms) {
    const LocalDateTime t = at(2026, 3, 1, 14, 30, 5);
    EXPECT_EQ(iso_text(t), "2026-03-01T14:30:05");
    EXPECT_EQ(iso_text(t + std::chrono::microseconds(42)), "2026-03-01T14:30:05.000042");
    EXPECT_EQ(ymd_text(date::floor<date::days>(t)), "2026-03-01");
    EXPECT_EQ(ymd_hm_text(t), "2026-03-01 14:30");
    EXPECT_EQ(hm_text(t), "14:30");
    EXPECT_EQ(dm_hm_text(t), "01.03. 14:30");
    EXPECT_EQ(stamp_text(t), "20260301_143005");
}

}  // namespace
}  // namespace orvane::calendar
