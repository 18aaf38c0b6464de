/*
 * Runs execute_calendar_tool with scripted tool calls against the fixture's calendar and checks
 * the three things a call leaves behind: the returned German text, the log lines and the number of
 * syncs started. Most tests go through run(), which supplies a counting sync and waits for the
 * background threads before it returns. The counts can therefore be read right after a call, and
 * they add up over the calls of one test.
 */
#include "dialog/conversation/calendar_tools.h"

#include "dialog_fixture.h"

#include <atomic>

namespace orvane::dialog::conversation::test {
namespace {

class CalendarToolsTest : public DialogTest {
protected:
    // Passes the fixture's calendar, log and threads to the tool. The wait for idle makes the
    // count final and keeps the callback, which holds this, from running after the test object is
    // gone.
    std::string run(const Json& call, bool with_sync = true) {
        CalSyncFn sync;
        if (with_sync) sync = [this] { ++syncs_; return Json::object(); };
        const std::string result = execute_calendar_tool(call, calendar_, "+49301234567", log_.fn(), sync, threads_);
        EXPECT_TRUE(threads_.wait_idle(std::chrono::seconds(5)));
        return result;
    }
    // Atomic because the sync may run on a background thread while the test thread goes on.
    std::atomic<int> syncs_{0};
};

TEST_F(CalendarToolsTest, SchemaListsBothToolsInOrderAndIsFreshEachCall) {
    Json a = get_calendar_tools_schema();
    const Json b = get_calendar_tools_schema();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]["function"]["name"], "check_availability");
    EXPECT_EQ(a[1]["function"]["name"], "book_appointment");
    EXPECT_EQ(a[1]["function"]["parameters"]["required"],
              Json::array({"date", "time", "patient_name", "patient_birthdate", "reason"}));
    // Changing one returned schema must not show in the next: a schema shared between calls would
    // carry the new name into the comparison with b.
    a[0]["function"]["name"] = "changed";
    EXPECT_EQ(get_calendar_tools_schema(), b);
}

// The arguments arrive as JSON text here, not as an object. The date is trimmed for the lookup,
// while the log shows it with its blanks as the model sent it.
TEST_F(CalendarToolsTest, AvailabilityTakesTrimmedDateFromArgumentTextAndStartsASync) {
    const std::string result = run(tool_call("check_availability", R"({"date": "  2026-10-20 "})"));
    EXPECT_NE(result.find("Am 2026-10-20"), std::string::npos) << result;
    EXPECT_EQ(syncs_.load(), 1);
    EXPECT_TRUE(log_.has("-> KI löst System-Aktion aus: check_availability | Parameter: {'date': '  2026-10-20 '}", false));
    EXPECT_TRUE(log_.has("[Kalender] Stoße asynchronen Hintergrund-Sync an...", true));
}

TEST_F(CalendarToolsTest, ArgumentsThatAreNoObjectCountAsNone) {
    const std::string refusal = "Fehler: Ungültiges Datumsformat. Bitte YYYY-MM-DD (z.B. 2026-10-26) verwenden.";
    // A text nested far deeper than any arguments is refused like one that is no JSON.
    const std::string deep = R"({"date": "2026-10-20", "x": )" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // Covers text that is no JSON, JSON text holding an array, a number or a string, the same
    // kinds of value given directly, null, an empty object and the deeply nested text. Each must
    // end in the refusal for a missing date, not in an exception.
    const Json bad[] = {Json("kein json"), Json(R"(["2026-10-20"])"), Json("42"), Json(R"("2026-10-20")"),
                        Json::array({"2026-10-20"}), Json(7), Json(nullptr), Json::object(), Json(deep)};
    for (const Json& args : bad) {
        EXPECT_EQ(run(tool_call("check_availability", args)), refusal) << args.dump().substr(0, 80);
    }
    EXPECT_TRUE(log_.has("-> KI löst System-Aktion aus: check_availability | Parameter: {}", false));
    const std::string booking = run(tool_call("book_appointment", Json::array({1, 2})));
    EXPECT_EQ(booking, "Fehler: Ungültiges Format. Zwingend JJJJ-MM-TT und HH:MM verwenden.");
    EXPECT_EQ(count_bookings(), 0);
}

TEST_F(CalendarToolsTest, NonTextValuesArePrintedAsPythonPrintsThem) {
    // null becomes "None" and 930 "930": both malformed, so the calendar refuses.
    const Json call = tool_call("book_appointment", Json{{"date", nullptr}, {"time", 930}, {"patient_name", "A B"},
                                                         {"patient_birthdate", "1.1.1980"}, {"reason", true}});
    // The refused booking must leave the sync count at 0. The log line shows Python's spelling
    // too: None for null and True for true.
    EXPECT_EQ(run(call), "Fehler: Ungültiges Format. Zwingend JJJJ-MM-TT und HH:MM verwenden.");
    EXPECT_TRUE(log_.has("-> KI löst System-Aktion aus: book_appointment | Parameter: {'date': None, 'time': 930, "
                         "'patient_name': 'A B', 'patient_birthdate': '1.1.1980', 'reason': True}",
                         false));
    EXPECT_EQ(syncs_.load(), 0);
}

TEST_F(CalendarToolsTest, OnlyAConfirmedBookingStartsTheUpload) {
    // The blanks around the name are there to be trimmed: the confirmation below names the patient
    // without them.
    const Json args = {{"date", "2026-10-19"}, {"time", "09:30"}, {"patient_name", " Erika Mustermann "},
                       {"patient_birthdate", "01.01.1980"}, {"reason", "Kontrolle"}};
    const std::string ok = run(tool_call("book_appointment", args));
    EXPECT_EQ(ok, "ERFOLG: Termin fest gebucht am 2026-10-19 um 09:30 Uhr für Erika Mustermann (Geb: 01.01.1980).");
    EXPECT_EQ(syncs_.load(), 1);
    EXPECT_TRUE(log_.has("[Kalender] Termin lokal gebucht. Übertrage Termin asynchron in den Kalender-Server...", true));

    // The same arguments again: the slot is now held by the first booking, so the calendar
    // refuses.
    const std::string taken = run(tool_call("book_appointment", args));
    EXPECT_EQ(taken, "Buchung abgelehnt: Termin 2026-10-19 um 09:30 Uhr ist bereits anderweitig vergeben.");
    Json in_break = args;
    in_break["time"] = "12:30";
    // rfind with position 0 tests for a prefix, so the rest of the message is left open.
    EXPECT_EQ(run(tool_call("book_appointment", in_break)).rfind("FEHLER: Der Termin ", 0), 0u);
    // Still 1 after two refusals: only the confirmed booking has started an upload.
    EXPECT_EQ(syncs_.load(), 1);
    EXPECT_EQ(count_bookings(), 1);
}

TEST_F(CalendarToolsTest, UnknownOrMissingToolNamesAreRefused) {
    // A call without a function entry counts as one with an empty name, hence the empty quotes.
    EXPECT_EQ(run(Json::object()), "Fehler: Unbekannte Kalender-Aktion ''.");
    EXPECT_TRUE(log_.has("-> KI löst System-Aktion aus:  | Parameter: {}", false));
    // Tool names are compared with their case, so this spelling is unknown even though the date is
    // fine.
    EXPECT_EQ(run(tool_call("Check_Availability", Json{{"date", "2026-10-20"}})),
              "Fehler: Unbekannte Kalender-Aktion 'Check_Availability'.");
    EXPECT_EQ(syncs_.load(), 0);
}

// With a null calendar even a well-formed date gets the format refusal. The empty log function
// must not be called, and the availability check starts its sync all the same.
TEST_F(CalendarToolsTest, WithoutCalendarOrLogTheToolsStillAnswer) {
    std::atomic<int> syncs{0};
    const CalSyncFn sync = [&] { ++syncs; return Json::object(); };
    EXPECT_EQ(execute_calendar_tool(tool_call("check_availability", Json{{"date", "2026-10-20"}}), nullptr, "", {}, sync,
                                    threads_),
              "Fehler: Ungültiges Datumsformat. Bitte YYYY-MM-DD (z.B. 2026-10-26) verwenden.");
    EXPECT_EQ(execute_calendar_tool(tool_call("book_appointment", Json{{"date", "2026-10-20"}}), nullptr, "", {}, sync,
                                    threads_),
              "Fehler: Ungültiges Format. Zwingend JJJJ-MM-TT und HH:MM verwenden.");
    // The sync callback refers to the local counter, so the threads have to be done before the
    // test reads it and leaves the scope.
    ASSERT_TRUE(threads_.wait_idle(std::chrono::seconds(5)));
    EXPECT_EQ(syncs.load(), 1);  // the availability check's
}

}  // namespace
}  // namespace orvane::dialog::conversation::test
