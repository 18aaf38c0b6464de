#include "calendar/icalendar_text.h"

#include <gtest/gtest.h>

#include "calendar_fixture.h"

namespace orvane::calendar::test {
namespace {

std::string crlf(std::initializer_list<std::string> lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
}

std::string vcal(const std::string& body) { return crlf({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//t//t//DE"}) + body + "END:VCALENDAR\r\n"; }

// A Europe/Berlin VTIMEZONE under another name, so that the zone comes from
// the object and not from the system's tz database.
const std::string kBerlinVtimezone = crlf({"BEGIN:VTIMEZONE", "TZID:Praxiszeit", "BEGIN:DAYLIGHT",
                                           "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200", "DTSTART:19700329T020000",
                                           "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "END:DAYLIGHT", "BEGIN:STANDARD",
                                           "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100", "DTSTART:19701025T030000",
                                           "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", "END:STANDARD", "END:VTIMEZONE"});

CalendarObjectEvents read(const std::string& ics) {
    return read_calendar_object(ics, at(2026, 10, 19), at(2027, 1, 17, 7), "1790000000.5");
}

TEST(BookingIcalendar, WritesTheTwelveLinesWithWallClockTimes) {
    PendingBooking row;
    row.patient_name = "Erika Mustermann";
    row.patient_phone = "0301234";
    const auto stamp = date::sys_days(date::year(2025) / 3 / 4) + std::chrono::hours(8) + std::chrono::minutes(15) +
                       std::chrono::seconds(2);
    const std::string text = booking_icalendar(row, "voicebot-abc", at(2025, 3, 4, 9, 15), at(2025, 3, 4, 9, 30), stamp);
    EXPECT_EQ(text,
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvane//VoiceBot//DE\r\nBEGIN:VEVENT\r\n"
              "UID:voicebot-abc\r\nDTSTAMP:20250304T081502Z\r\nDTSTART;TZID=Europe/Berlin:20250304T091500\r\n"
              "DTEND;TZID=Europe/Berlin:20250304T093000\r\nSUMMARY:Erika Mustermann\r\n"
              "DESCRIPTION:Geb: unbekannt\\nTel: 0301234\\nGrund: unbekannt\r\nEND:VEVENT\r\nEND:VCALENDAR");
}

TEST(BookingIcalendar, EscapesTextValues) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : {Case{"Anna Müller", "Anna Müller"}, Case{"Müller, Anna; Dr.", "Müller\\, Anna\\; Dr."},
                          Case{"a\\b", "a\\\\b"}, Case{"Zeile\r\nzwei", "Zeile\\nzwei"}})
        EXPECT_EQ(escape_ical_text(c.in), c.out) << c.in;
    PendingBooking row;
    row.reason = "Kontrolle, nüchtern";
    EXPECT_EQ(booking_description(row), "Geb: unbekannt\nTel: unbekannt\nGrund: Kontrolle, nüchtern");
}

TEST(ReadCalendarObject, ConvertsTimesToThePracticeZone) {
    const auto r = read(vcal(crlf({"BEGIN:VEVENT", "UID:utc", "DTSTAMP:20261001T000000Z", "DTSTART:20261110T080000Z",
                                   "DTEND:20261110T083000Z", "SUMMARY:Winter", "END:VEVENT", "BEGIN:VEVENT",
                                   "UID:floating", "DTSTAMP:20261001T000000Z", "DTSTART:20261021T080000",
                                   "END:VEVENT", "BEGIN:VEVENT", "UID:day", "DTSTAMP:20261001T000000Z",
                                   "DTSTART;VALUE=DATE:20261022", "DTEND;VALUE=DATE:20261023", "END:VEVENT",
                                   "BEGIN:VEVENT", "UID:nostart", "DTSTAMP:20261001T000000Z", "END:VEVENT"})));
    ASSERT_TRUE(r.errors.empty());
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[0].uid, "utc");
    EXPECT_EQ(*r.events[0].start, "2026-11-10T09:00:00");
    EXPECT_EQ(r.events[0].end, "2026-11-10T09:30:00");
    EXPECT_EQ(*r.events[0].summary, "Winter");
    EXPECT_EQ(*r.events[1].start, "2026-10-21T08:00:00");  // floating: as it stands
    EXPECT_EQ(r.events[1].end, "");
    EXPECT_FALSE(r.events[1].summary);
    EXPECT_EQ(*r.events[2].start, "2026-10-22T00:00:00");
    EXPECT_EQ(r.events[2].end, "2026-10-23T00:00:00");
    EXPECT_FALSE(r.events[3].start);
}

TEST(ReadCalendarObject, ExpandsASeriesWithExceptionAndOverrideAcrossDaylightSaving) {
    const auto r = read(vcal(kBerlinVtimezone +
                             crlf({"BEGIN:VEVENT", "UID:serie", "DTSTAMP:20261001T000000Z",
                                   "DTSTART;TZID=Praxiszeit:20261013T100000", "DTEND;TZID=Praxiszeit:20261013T103000",
                                   "RRULE:FREQ=WEEKLY;COUNT=5", "EXDATE;TZID=Praxiszeit:20261103T100000",
                                   "SUMMARY:Physio", "END:VEVENT", "BEGIN:VEVENT", "UID:serie",
                                   "DTSTAMP:20261001T000000Z", "RECURRENCE-ID;TZID=Praxiszeit:20261027T100000",
                                   "DTSTART;TZID=Praxiszeit:20261027T140000", "DTEND;TZID=Praxiszeit:20261027T143000",
                                   "SUMMARY:Physio verlegt", "END:VEVENT"})));
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    // 13 Oct lies before the range, 3 Nov is excluded, 27 Oct is moved.
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[0].uid, "serie_2026-10-20T10:00:00");
    EXPECT_EQ(*r.events[0].start, "2026-10-20T10:00:00");
    EXPECT_EQ(r.events[0].end, "2026-10-20T10:30:00");
    EXPECT_EQ(r.events[1].uid, "serie_2026-10-27T10:00:00");
    EXPECT_EQ(*r.events[1].start, "2026-10-27T14:00:00");
    EXPECT_EQ(*r.events[1].summary, "Physio verlegt");
    EXPECT_EQ(r.events[2].uid, "serie_2026-11-10T10:00:00");  // winter time: still 10:00 on the wall clock
    EXPECT_EQ(r.events[2].end, "2026-11-10T10:30:00");
}

TEST(ReadCalendarObject, ReportsWhatCannotBeRead) {
    struct Case {
        std::string name, ics, error_part;
    };
    const Case cases[] = {
        {"not iCalendar", "<html>kein Kalender</html>", "VCALENDAR"},
        {"unknown zone",
         vcal(crlf({"BEGIN:VEVENT", "UID:mars", "DTSTAMP:20261001T000000Z", "DTSTART;TZID=Mars/Olympus:20261022T100000",
                    "END:VEVENT"})),
         "Mars/Olympus"},
    };
    for (const Case& c : cases) {
        const auto r = read(c.ics);
        ASSERT_EQ(r.errors.size(), 1u) << c.name;
        EXPECT_NE(r.errors[0].find(c.error_part), std::string::npos) << r.errors[0];
        EXPECT_TRUE(r.events.empty()) << c.name;
    }
    EXPECT_EQ(read(vcal(crlf({"BEGIN:VEVENT", "UID:mars", "DTSTART;TZID=Mars/Olympus:20261022T100000", "END:VEVENT"})))
                  .seen_on_error,
              std::vector<std::string>{"mars"});
}

TEST(ReadCalendarObject, EventWithoutUidUsesTheFallbackIdentity) {
    const auto r = read(vcal(crlf({"BEGIN:VEVENT", "DTSTART:20261021T080000Z", "END:VEVENT"})));
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].uid, "1790000000.5");
}

}  // namespace
}  // namespace orvane::calendar::test
