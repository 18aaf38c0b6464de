/*
 * Describes the calendar tools to the language model and carries out the calls it sends back.
 * get_calendar_tools_schema() gives the names and parameters; execute_calendar_tool() reads a call
 * with decode_tool_arguments(), picks the branch by name and passes trimmed texts to the calendar.
 * Missing parts of a call become empty texts rather than errors. A sync is only started beside
 * this work, so no answer waits for it.
 */
#include "dialog/conversation/calendar_tools.h"

#include "calendar/calendar_manager.h"
#include "dialog/conversation/py_repr.h"
#include "orvane/common/json_limits.h"
#include "orvane/common/unicode_text.h"

namespace orvane::dialog::conversation {
namespace {

// The calendar's own answers to empty arguments, given when there is no calendar.
constexpr const char* kNoDateRefusal = "Fehler: Ungültiges Datumsformat. Bitte YYYY-MM-DD (z.B. 2026-10-26) verwenden.";
constexpr const char* kNoSlotRefusal = "Fehler: Ungültiges Format. Zwingend JJJJ-MM-TT und HH:MM verwenden.";

Json string_property(const char* description) {
    return Json{{"type", "string"}, {"description", description}};
}

// Each braced pair that starts with a text becomes a key and its value, so the nested braces form
// objects; `required` must come in as a ready array.
Json tool(const char* name, const char* description, Json properties, Json required) {
    return Json{{"type", "function"},
                {"function",
                 {{"name", name},
                  {"description", description},
                  {"parameters", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}}}};
}

// An absent key gives an empty text, which leaves the refusal to the calendar; a value of another
// type, such as a number, is turned into text instead of being rejected.
std::string argument(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end()) return {};
    return orvane::common::py_strip(py_str(*it));
}

// The sync only carries what the calendar already holds to the server (the
// next periodic run does so too), so a sync that cannot start must not fail
// the tool: after a booking's commit, the caller would hear an error about a
// booking that was written.
void start_sync(const LogFn& log_fn, const CalSyncFn& cal_sync_fn, dialog::threads::BackgroundThreads& threads,
                const char* line) noexcept {
    try {
        log_line(log_fn, line, true);
        // The function is captured by copy, because the thread may still run when the caller's
        // reference is gone.
        threads.start("calendar-sync", [cal_sync_fn] { (void)cal_sync_fn(); });
    } catch (const std::exception& e) {
        // The log callable can throw too, and an exception leaving this noexcept function would
        // end the process.
        try {
            log_line(log_fn, std::string("[Kalender] Hintergrund-Sync konnte nicht gestartet werden: ") + e.what(), false);
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace

// The tool names must match those compared in execute_calendar_tool(), and the property names must
// match the keys it reads. These texts ask the model to check before it books;
// execute_calendar_tool() itself keeps no record of earlier checks.
Json get_calendar_tools_schema() {
    Json check = tool("check_availability",
                      "Prüft die Verfügbarkeit von Terminen an einem konkreten Datum. MUSS ZWINGEND VOR JEDEM "
                      "TERMINVORSCHLAG aufgerufen werden! Das Datum muss zwingend im Format YYYY-MM-DD (z.B. 2026-10-27) "
                      "basierend auf der aktuellen System-Info sein.",
                      Json{{"date", string_property("Das exakte Datum im Format YYYY-MM-DD.")}}, Json::array({"date"}));
    Json book = tool("book_appointment",
                     "Bucht verbindlich einen Termin. DARF NUR aufgerufen werden, wenn der Termin zuvor mit "
                     "'check_availability' als FREI bestätigt wurde und der Patient einer Uhrzeit zugestimmt hat! "
                     "WICHTIG: Sobald sich geeinigt wurde, rufe dieses Tool SOFORT auf! Frage NICHT nochmal 'Darf ich "
                     "das eintragen?'",
                     Json{{"date", string_property("Datum YYYY-MM-DD (z.B. 2026-10-26).")},
                          {"time", string_property("Uhrzeit HH:MM (z.B. 09:30).")},
                          {"patient_name", string_property("Vor- und Nachname.")},
                          {"patient_birthdate", string_property("Geburtsdatum (z.B. 01.01.1980).")},
                          {"reason", string_property("Grund des Termins.")}},
                     Json::array({"date", "time", "patient_name", "patient_birthdate", "reason"}));
    return Json::array({std::move(check), std::move(book)});
}

Json decode_tool_arguments(const Json& tool_call) {
    Json args = Json::object();
    if (!tool_call.is_object()) return args;
    auto fn = tool_call.find("function");
    if (fn == tool_call.end() || !fn->is_object()) return args;
    auto raw = fn->find("arguments");
    if (raw == fn->end()) return args;
    if (raw->is_string()) {
        // Text that is not JSON comes back discarded instead of throwing. The type is tested as
        // well: "[1]" decodes but is a list, so `args` stays the empty object.
        Json decoded = orvane::common::parse_json_or_discarded<Json>(raw->get_ref<const std::string&>());
        if (!decoded.is_discarded() && decoded.is_object()) args = std::move(decoded);
    } else if (raw->is_object()) {
        args = *raw;
    }
    return args;
}

std::string execute_calendar_tool(const Json& tool_call, const std::shared_ptr<const calendar::CalendarManager>& cal_manager,
                                  const std::string& caller_number, const LogFn& log_fn, const CalSyncFn& cal_sync_fn,
                                  dialog::threads::BackgroundThreads& threads) {
    // Stays empty when the call has no name, which leads to the unknown-action answer at the end.
    std::string name;
    if (tool_call.is_object()) {
        auto fn = tool_call.find("function");
        if (fn != tool_call.end() && fn->is_object()) {
            auto n = fn->find("name");
            if (n != fn->end()) name = py_str(*n);
        }
    }
    const Json args = decode_tool_arguments(tool_call);
    log_line(log_fn, "-> KI löst System-Aktion aus: " + name + " | Parameter: " + py_repr(args), false);

    if (name == "check_availability") {
        // Started before the check but not awaited, so this answer may still rest on the
        // appointments from before the sync.
        if (cal_sync_fn) start_sync(log_fn, cal_sync_fn, threads, "[Kalender] Stoße asynchronen Hintergrund-Sync an...");
        const std::string date = argument(args, "date");
        if (!cal_manager) return kNoDateRefusal;
        return cal_manager->check_availability(date, log_fn);
    }
    if (name == "book_appointment") {
        calendar::BookingRequest request;
        request.date = argument(args, "date");
        request.time = argument(args, "time");
        request.patient_name = argument(args, "patient_name");
        request.patient_birthdate = argument(args, "patient_birthdate");
        request.reason = argument(args, "reason");
        // Comes from this function's own parameter, not from the arguments the model wrote.
        request.caller_number = caller_number;
        if (!cal_manager) return kNoSlotRefusal;
        std::string result = cal_manager->book_appointment(request, log_fn);
        // Only a text with the marker counts as booked; any other answer starts no sync.
        if (result.find(kBookingSuccessMarker) != std::string::npos && cal_sync_fn) {
            start_sync(log_fn, cal_sync_fn, threads,
                       "[Kalender] Termin lokal gebucht. Übertrage Termin asynchron in den Kalender-Server...");
        }
        return result;
    }
    return "Fehler: Unbekannte Kalender-Aktion '" + name + "'.";
}

}  // namespace orvane::dialog::conversation
