#include "dialog/conversation/system_instruction.h"

#include "dialog_fixture.h"

namespace orvane::dialog::conversation::test {
namespace {

using date::day;
using date::month;
using date::year;

class SystemInstructionTest : public DialogTest {};

TEST_F(SystemInstructionTest, PromptDateAndConsultationHoursAsTheCallSeesThem) {
    // The default week: Mon, Tue, Thu 08-12 and 14-17; Wed, Fri 08-12.
    const std::string text = build_system_instruction("  Du bist die Telefonassistenz der Praxis.\n ", calendar_.get(),
                                                      year(2026) / month(3) / day(5));
    EXPECT_EQ(text,
              "Du bist die Telefonassistenz der Praxis.\n\n"
              "--- SYSTEM-INFO (automatisch eingesetzt) ---\n"
              "Heute ist Donnerstag, 05.03.2026 (ISO-Datum: 2026-03-05). Das aktuelle Jahr ist 2026.\n"
              "Gesprochene Form des heutigen Datums: '5. März 2026'.\n"
              "\n--- REGULÄRE SPRECHZEITEN DER PRAXIS ---\n"
              "Montag: 08:00-12:00, 14:00-17:00\n"
              "Dienstag: 08:00-12:00, 14:00-17:00\n"
              "Mittwoch: 08:00-12:00\n"
              "Donnerstag: 08:00-12:00, 14:00-17:00\n"
              "Freitag: 08:00-12:00\n"
              "Samstag: Geschlossen\n"
              "Sonntag: Geschlossen\n");
}

TEST_F(SystemInstructionTest, BlankPromptAndNoCalendarLeaveTheDateBlockAlone) {
    const std::string text = build_system_instruction(" \n\t ", nullptr, year(2027) / month(1) / day(1));
    EXPECT_EQ(text,
              "--- SYSTEM-INFO (automatisch eingesetzt) ---\n"
              "Heute ist Freitag, 01.01.2027 (ISO-Datum: 2027-01-01). Das aktuelle Jahr ist 2027.\n"
              "Gesprochene Form des heutigen Datums: '1. Januar 2027'.\n");
    EXPECT_EQ(text.find("REGULÄRE SPRECHZEITEN"), std::string::npos);
}

TEST_F(SystemInstructionTest, DaysMissingFromTheHoursAreClosedAndHalfHoursShow) {
    const calendar::CalendarManager cal(db_path_, 15, R"({"di": ["08:00-12:30", "13:15-18:00"], "sa": ["09:00-11:00"]})",
                                       calendar::CalendarRuntime{});
    const std::string text = build_system_instruction("Prompt", &cal, year(2026) / month(12) / day(31));
    const std::string hours = text.substr(text.find("--- REGULÄRE"));
    EXPECT_EQ(hours,
              "--- REGULÄRE SPRECHZEITEN DER PRAXIS ---\n"
              "Montag: Geschlossen\n"
              "Dienstag: 08:00-12:30, 13:15-18:00\n"
              "Mittwoch: Geschlossen\n"
              "Donnerstag: Geschlossen\n"
              "Freitag: Geschlossen\n"
              "Samstag: 09:00-11:00\n"
              "Sonntag: Geschlossen\n");
    EXPECT_NE(text.find("Heute ist Donnerstag, 31.12.2026"), std::string::npos);
}

// A host set to UTC, half an hour before midnight on New Year's Eve: in the
// practice it is already the first of January.
TEST_F(SystemInstructionTest, TodayIsThePracticesDateWhateverTheHostZone) {
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto utc = date::sys_days(year(2026) / month(12) / day(31)) + std::chrono::hours(23) + std::chrono::minutes(30);
    const calendar::CalendarManager cal(
        db_path_, 15, "",
        calendar::CalendarRuntime{calendar::PracticeClock(calendar::practice_zone(), [utc] {
            return std::chrono::time_point_cast<std::chrono::system_clock::duration>(utc);
        })});
    const std::string text = build_system_instruction("", &cal);
    if (old_tz) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    EXPECT_NE(text.find("Heute ist Freitag, 01.01.2027 (ISO-Datum: 2027-01-01). Das aktuelle Jahr ist 2027."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("'1. Januar 2027'"), std::string::npos);
    // The availability tool tells the model the same day.
    EXPECT_EQ(cal.check_availability("2027-01-01").rfind("[HEUTE: 2027-01-01]", 0), 0u);
}

TEST_F(SystemInstructionTest, WithoutACalendarTodayIsTheDayInThePracticeZone) {
    const std::string text = build_system_instruction("", nullptr);
    const std::string iso = date::format("%Y-%m-%d", calendar::PracticeClock().today());
    EXPECT_NE(text.find("(ISO-Datum: " + iso + ")"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvane::dialog::conversation::test
