/*
 * Writes a booking as VCALENDAR text and turns a server's calendar object into events in the
 * practice's local time. read_calendar_object has libical parse the text, collects the VEVENTs in
 * a first pass and gives them to ObjectReader in a second, which expands a series and merges its
 * overrides. Dates become a Moment and go through ZoneReader to the target clock, which decides
 * range and identity. The helpers throw on what they can't read; the catch blocks stand around
 * single events, so a bad one does not cost the others.
 */
#include "calendar/icalendar_text.h"

#include <libical/ical.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "calendar/date_text.h"
#include "calendar/zone_names.h"

namespace orvane::calendar {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// More occurrences than a practice calendar can hold in any search range;
// stops a rule like FREQ=SECONDLY from running for ever.
constexpr int kMaxIterations = 200000;

std::string or_unknown(const std::optional<std::string>& v) { return v && !v->empty() ? *v : "unbekannt"; }

// Prints the fields as they stand, without a zone mark; the caller adds the "Z" or TZID. 5 March
// 2024, 09:07:30 gives 20240305T090730, and fractions of a second are dropped.
std::string basic_stamp(LocalDateTime t) {
    const auto day = date::floor<days>(t);
    const date::year_month_day ymd(day);
    const date::hh_mm_ss<std::chrono::microseconds> hms(t - day);
    char out[32];
    std::snprintf(out, sizeof out, "%04d%02u%02uT%02d%02d%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return out;
}

// ---- reading -------------------------------------------------------------

enum class Kind { Date, Floating, Utc, Zoned };

// A date or date-time as the property gives it: its own wall-clock fields
// and how they are to be read.
struct Moment {
    // For Kind::Utc these are the UTC fields, not yet practice time.
    LocalDateTime wall;
    Kind kind = Kind::Floating;
    std::string tzid;
};

struct IcalFree {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};

// Ignores the zone in `t`, so the caller must know which clock the fields belong to. A day that
// does not exist, such as 30 February, throws; a date without a time becomes midnight.
LocalDateTime wall_of(const icaltimetype& t) {
    const date::year_month_day ymd(date::year(t.year), date::month(static_cast<unsigned>(t.month)),
                                   date::day(static_cast<unsigned>(t.day)));
    if (!ymd.ok()) throw std::runtime_error("ungültiges Datum im Kalenderobjekt");
    LocalDateTime w{date::local_days(ymd)};
    if (!t.is_date) w += hours(t.hour) + minutes(t.minute) + seconds(t.second);
    return w;
}

// The way back from wall_of, in whole seconds. The result has neither zone nor date flag; a caller
// that needs them sets them itself, as ObjectReader::series does.
icaltimetype ical_of(LocalDateTime wall) {
    const auto day = date::floor<days>(wall);
    const date::year_month_day ymd(day);
    const date::hh_mm_ss<std::chrono::microseconds> hms(wall - day);
    icaltimetype t = icaltime_null_time();
    t.year = static_cast<int>(ymd.year());
    t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    t.hour = static_cast<int>(hms.hours().count());
    t.minute = static_cast<int>(hms.minutes().count());
    t.second = static_cast<int>(hms.seconds().count());
    return t;
}

// The order of the tests decides the kind: a plain date stays a date even with a TZID, and UTC
// also goes before the parameter. An empty TZID leaves the time floating. `prop` must be the
// property `t` came from.
std::optional<Moment> moment_of(icaltimetype t, icalproperty* prop) {
    if (icaltime_is_null_time(t)) return std::nullopt;
    Moment m;
    m.wall = wall_of(t);
    if (t.is_date) {
        m.kind = Kind::Date;
    } else if (icaltime_is_utc(t)) {
        m.kind = Kind::Utc;
    } else if (icalparameter* p = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER)) {
        const char* tzid = icalparameter_get_tzid(p);
        m.kind = tzid && *tzid ? Kind::Zoned : Kind::Floating;
        if (tzid) m.tzid = tzid;
    }
    return m;
}

// Reads the zones of one calendar object: its VTIMEZONE components first,
// then the system's tz database by IANA or Windows name.
class ZoneReader {
public:
    ZoneReader(icalcomponent* root, const date::time_zone& target) : root_(root), target_(target) {}

    // The moment on the practice's wall clock (dates and floating times stay
    // as they are: they have no zone to convert from).
    LocalDateTime to_practice(const Moment& m) const {
        switch (m.kind) {
            case Kind::Date:
            case Kind::Floating:
                return m.wall;
            case Kind::Utc:
                // The fields are already UTC, so their count is relabelled as system time and then
                // shifted. With Europe/Berlin as target, 08:00 on 15 January 2024 gives 09:00, on
                // 15 July 10:00.
                return target_.to_local(date::sys_time<std::chrono::microseconds>(m.wall.time_since_epoch()));
            case Kind::Zoned:
                break;
        }
        // The object's own definition of a TZID goes before any known name. The conversion
        // rewrites `t` to UTC fields in place, which is why wall_of(t) can then be read as system
        // time.
        if (icaltimezone* vtz = icalcomponent_get_timezone(root_, m.tzid.c_str())) {
            icaltimetype t = ical_of(m.wall);
            icaltimezone_convert_time(&t, vtz, icaltimezone_get_utc_timezone());
            return target_.to_local(date::sys_time<std::chrono::microseconds>(wall_of(t).time_since_epoch()));
        }
        const date::time_zone* named = zone_by_name(m.tzid);
        if (!named) throw std::runtime_error("unbekannte Zeitzone \"" + m.tzid + "\"");
        // Without choose::earliest, to_sys throws around clock changes. In Europe/Berlin, 02:30 on
        // 27 October 2024 occurs twice and the first, 00:30 UTC, is taken; 02:30 on 31 March 2024
        // is skipped by the clock and becomes the moment of the change, 01:00 UTC.
        return target_.to_local(named->to_sys(m.wall, date::choose::earliest));
    }

    std::string normalized(const Moment& m) const { return iso_text(to_practice(m)); }

private:
    icalcomponent* root_;
    const date::time_zone& target_;
};

// `present` tells an empty property from a missing one. Only UID and SUMMARY are read; another
// kind gives empty text even when present.
std::string text_property(icalcomponent* ev, icalproperty_kind kind, bool& present) {
    icalproperty* p = icalcomponent_get_first_property(ev, kind);
    present = p != nullptr;
    if (!p) return {};
    const char* v = nullptr;
    if (kind == ICAL_UID_PROPERTY) v = icalproperty_get_uid(p);
    if (kind == ICAL_SUMMARY_PROPERTY) v = icalproperty_get_summary(p);
    return v ? v : "";
}

// libical does not stop at a line it can't parse but leaves an X-LIC-ERROR property in its place.
// Without this check the event would pass with that value simply missing. Components nested in `c`
// are not looked at.
void reject_parse_errors(icalcomponent* c) {
    if (icalproperty* err = icalcomponent_get_first_property(c, ICAL_XLICERROR_PROPERTY)) {
        const char* text = icalproperty_get_xlicerror(err);
        throw std::runtime_error(std::string("ungültige iCalendar-Zeile: ") + (text ? text : "?"));
    }
}

// A view of one VEVENT: `comp` belongs to the parsed tree and must not be used after the root is
// freed. A set `recurrence_id` marks an override.
struct Vevent {
    icalcomponent* comp = nullptr;
    std::string uid;
    bool has_uid = false;
    std::optional<Moment> recurrence_id;
};

std::optional<Moment> dt_property(icalcomponent* ev, icalproperty_kind kind) {
    icalproperty* p = icalcomponent_get_first_property(ev, kind);
    if (!p) return std::nullopt;
    switch (kind) {
        case ICAL_DTSTART_PROPERTY: return moment_of(icalproperty_get_dtstart(p), p);
        case ICAL_DTEND_PROPERTY: return moment_of(icalproperty_get_dtend(p), p);
        case ICAL_RECURRENCEID_PROPERTY: return moment_of(icalproperty_get_recurrenceid(p), p);
        default: return std::nullopt;
    }
}

class ObjectReader {
public:
    ObjectReader(icalcomponent* root, LocalDateTime range_start, LocalDateTime range_end, std::string uid_fallback,
                 const date::time_zone& zone)
        : zones_(root, zone), start_(range_start), end_(range_end), fallback_(std::move(uid_fallback)) {}

    // An override is named by the occurrence it replaces, not by its own start, so it keeps its
    // identity when it is moved. series() builds the same form for plain occurrences.
    std::string identity(const Vevent& v) const {
        const std::string base = v.has_uid ? v.uid : fallback_;
        if (!v.recurrence_id) return base;
        return base + "_" + zones_.normalized(*v.recurrence_id);
    }

    // A single event as the server returned it: the server's time-range
    // filter has already chosen it.
    ServerEvent single(const Vevent& v) const {
        ServerEvent e;
        e.uid = identity(v);
        fill(e, v.comp);
        return e;
    }

    // The occurrences of a series that overlap the range; overrides (events
    // of the same UID with a RECURRENCE-ID) replace theirs.
    void series(const Vevent& master, const std::vector<const Vevent*>& overrides, CalendarObjectEvents& out) const {
        const std::optional<Moment> dtstart = dt_property(master.comp, ICAL_DTSTART_PROPERTY);
        if (!dtstart) {
            out.events.push_back(single(master));  // no start: seen, never stored
            return;
        }
        const std::optional<Moment> dtend = dt_property(master.comp, ICAL_DTEND_PROPERTY);
        // Keyed by practice time, so an override finds its occurrence even if the two are written
        // in different zones. Of two overrides for one occurrence, emplace keeps the first.
        std::map<LocalDateTime, const Vevent*> replaced;
        for (const Vevent* o : overrides) replaced.emplace(zones_.to_practice(*o->recurrence_id), o);

        // An EXDATE with a time removes the occurrence at that moment, compared in practice time;
        // a plain date removes those of the whole day on the series' own clock.
        std::set<LocalDateTime> excluded;
        std::set<LocalDate> excluded_days;
        for (icalproperty* p = icalcomponent_get_first_property(master.comp, ICAL_EXDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(master.comp, ICAL_EXDATE_PROPERTY)) {
            if (auto m = moment_of(icalproperty_get_exdate(p), p)) {
                if (m->kind == Kind::Date)
                    excluded_days.insert(date::floor<days>(m->wall));
                else
                    excluded.insert(zones_.to_practice(*m));
            }
        }

        // Occurrence starts on the series' own wall clock.
        std::set<LocalDateTime> starts{dtstart->wall};
        // The rule runs on wall-clock fields, with a zone set only for UTC, so a weekly 09:00
        // stays 09:00 through a clock change. DTSTART is already in the set and counts even where
        // the rule would not produce it.
        icaltimetype first = ical_of(dtstart->wall);
        first.is_date = dtstart->kind == Kind::Date ? 1 : 0;
        if (dtstart->kind == Kind::Utc) first.zone = icaltimezone_get_utc_timezone();
        for (icalproperty* p = icalcomponent_get_first_property(master.comp, ICAL_RRULE_PROPERTY); p;
             p = icalcomponent_get_next_property(master.comp, ICAL_RRULE_PROPERTY)) {
            // Iteration begins at DTSTART and not at the range, because COUNT and INTERVAL count
            // from there. Several rules merge in the set.
            icalrecur_iterator* it = icalrecur_iterator_new(icalproperty_get_rrule(p), first);
            if (!it) throw std::runtime_error("Wiederholungsregel nicht lesbar");
            std::unique_ptr<icalrecur_iterator, void (*)(icalrecur_iterator*)> guard(it, icalrecur_iterator_free);
            for (int n = 0; n < kMaxIterations; ++n) {
                const icaltimetype next = icalrecur_iterator_next(it);
                if (icaltime_is_null_time(next)) break;
                const LocalDateTime wall = wall_of(next);
                // The rule yields rising times, so the first at or past the end closes the search.
                // Earlier ones stay in, since a long occurrence may reach into the range; `inside`
                // decides below.
                if (zones_.to_practice(Moment{wall, dtstart->kind, dtstart->tzid}) >= end_) break;
                starts.insert(wall);
            }
        }
        for (icalproperty* p = icalcomponent_get_first_property(master.comp, ICAL_RDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(master.comp, ICAL_RDATE_PROPERTY)) {
            // An RDATE is either a time or a period; of a period only the start is taken.
            const icaldatetimeperiodtype rd = icalproperty_get_rdate(p);
            const icaltimetype t = icaltime_is_null_time(rd.time) ? rd.period.start : rd.time;
            if (auto m = moment_of(t, p)) starts.insert(m->kind == dtstart->kind ? m->wall : zones_.to_practice(*m));
        }

        for (const LocalDateTime wall : starts) {
            const Moment occ{wall, dtstart->kind, dtstart->tzid};
            const LocalDateTime at = zones_.to_practice(occ);
            if (excluded.contains(at) || excluded_days.contains(date::floor<days>(wall))) continue;
            if (auto o = replaced.find(at); o != replaced.end()) {
                // Tested by the override's own time, not the replaced one: moved out of the range,
                // it vanishes together with its occurrence.
                if (overlaps_range(*o->second)) out.events.push_back(single(*o->second));
                // Removed so that the last loop does not report it twice. Left for that loop are,
                // among others, overrides of occurrences past the range end, where the rule
                // stopped, which may have been moved into the range.
                replaced.erase(o);
                continue;
            }
            ServerEvent e;
            e.uid = (master.has_uid ? master.uid : fallback_) + "_" + iso_text(at);
            bool has_summary = false;
            const std::string summary = text_property(master.comp, ICAL_SUMMARY_PROPERTY, has_summary);
            if (has_summary) e.summary = summary;
            e.start = iso_text(at);
            LocalDateTime end_at = at;
            if (dtend) {
                // The length on the series' own clock, so that a series keeps
                // its wall-clock length across a change of daylight saving.
                end_at = zones_.to_practice(Moment{wall + (dtend->wall - dtstart->wall), dtend->kind, dtend->tzid});
                e.end = iso_text(end_at);
            }
            // The range is half-open. For 08:00 to 18:00, an event from 07:30 to 08:30 counts and
            // one from 07:00 to 08:00 does not. The second test is for zero length: at 08:00 it
            // counts, though the first test drops it; at 18:00 it does not.
            const bool inside = dtend ? (at < end_ && end_at > start_) || (at == end_at && at >= start_ && at < end_)
                                      : at >= start_ && at < end_;
            if (inside) out.events.push_back(std::move(e));
        }
        // Overrides whose occurrence the rule no longer produces still stand.
        for (const auto& [at, o] : replaced)
            if (overlaps_range(*o)) out.events.push_back(single(*o));
    }

private:
    void fill(ServerEvent& e, icalcomponent* ev) const {
        bool has_summary = false;
        const std::string summary = text_property(ev, ICAL_SUMMARY_PROPERTY, has_summary);
        if (has_summary) e.summary = summary;
        if (auto s = dt_property(ev, ICAL_DTSTART_PROPERTY)) e.start = zones_.normalized(*s);
        if (auto d = dt_property(ev, ICAL_DTEND_PROPERTY)) e.end = zones_.normalized(*d);
    }

    bool overlaps_range(const Vevent& v) const {
        const auto s = dt_property(v.comp, ICAL_DTSTART_PROPERTY);
        // With no start to compare, the override counts as overlapping and is still reported as
        // present.
        if (!s) return true;
        const LocalDateTime a = zones_.to_practice(*s);
        const auto d = dt_property(v.comp, ICAL_DTEND_PROPERTY);
        const LocalDateTime b = d ? zones_.to_practice(*d) : a;
        // An end that is missing, equal to the start or before it makes the event a point at its
        // start.
        return b > a ? a < end_ && b > start_ : a >= start_ && a < end_;
    }

    ZoneReader zones_;
    LocalDateTime start_, end_;
    std::string fallback_;
};

bool is_series(icalcomponent* ev) {
    return icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY) ||
           icalcomponent_get_first_property(ev, ICAL_RDATE_PROPERTY);
}

}  // namespace

// A raw line feed would end the property line early. Input is read one character at a time, so
// added backslashes are not escaped again, and CRLF leaves a single escaped line feed.
std::string escape_ical_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case ';': out += "\\;"; break;
            case ',': out += "\\,"; break;
            case '\n': out += "\\n"; break;
            case '\r': break;
            default: out += c;
        }
    }
    return out;
}

// The line breaks are raw here; booking_icalendar escapes them for its DESCRIPTION line.
std::string booking_description(const PendingBooking& row) {
    return "Geb: " + or_unknown(row.patient_birthdate) + "\nTel: " + or_unknown(row.patient_phone) +
           "\nGrund: " + or_unknown(row.reason);
}

std::string booking_icalendar(const PendingBooking& row, const std::string& uid, LocalDateTime start,
                              LocalDateTime end, std::chrono::system_clock::time_point stamp) {
    // system_clock counts in UTC. The count is only relabelled to fit basic_stamp, not shifted, so
    // the "Z" appended below holds.
    const LocalDateTime stamp_wall{date::floor<std::chrono::microseconds>(stamp).time_since_epoch()};
    const std::string lines[] = {
        "BEGIN:VCALENDAR",
        "VERSION:2.0",
        "PRODID:-//Orvane//VoiceBot//DE",
        "BEGIN:VEVENT",
        "UID:" + escape_ical_text(uid),
        "DTSTAMP:" + basic_stamp(stamp_wall) + "Z",
        "DTSTART;TZID=Europe/Berlin:" + basic_stamp(start),
        "DTEND;TZID=Europe/Berlin:" + basic_stamp(end),
        "SUMMARY:" + escape_ical_text(row.patient_name.value_or("")),
        "DESCRIPTION:" + escape_ical_text(booking_description(row)),
        "END:VEVENT",
        "END:VCALENDAR",
    };
    std::string out;
    for (const std::string& l : lines) {
        if (!out.empty()) out += "\r\n";
        out += l;
    }
    return out;
}

CalendarObjectEvents read_calendar_object(std::string_view ics, LocalDateTime range_start, LocalDateTime range_end,
                                          const std::string& uid_fallback, const date::time_zone& zone) {
    CalendarObjectEvents out;
    // libical needs a terminated string, which a string_view does not promise.
    const std::string text(ics);
    std::unique_ptr<icalcomponent, IcalFree> root(icalparser_parse_string(text.c_str()));
    if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) {
        out.errors.push_back("Kalenderobjekt ist kein lesbares iCalendar (VCALENDAR fehlt)");
        return out;
    }
    // Events grouped by UID, in document order: a series and its overrides
    // belong together.
    std::vector<Vevent> vevents;
    for (icalcomponent* c = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT)) {
        Vevent v;
        v.comp = c;
        // Read before the checks that can throw, so that a broken event can still be listed as
        // seen.
        v.uid = text_property(c, ICAL_UID_PROPERTY, v.has_uid);
        try {
            reject_parse_errors(c);
            v.recurrence_id = dt_property(c, ICAL_RECURRENCEID_PROPERTY);
        } catch (const std::exception& e) {
            if (v.has_uid) out.seen_on_error.push_back(v.uid);
            out.errors.push_back(e.what());
            continue;
        }
        vevents.push_back(std::move(v));
    }

    ObjectReader reader(root.get(), range_start, range_end, uid_fallback, zone);
    // Gathered ahead of the second pass, because an override may stand before its series in the
    // text.
    std::set<std::string> series_uids;
    for (const Vevent& v : vevents)
        if (!v.recurrence_id && is_series(v.comp) && v.has_uid) series_uids.insert(v.uid);

    for (const Vevent& v : vevents) {
        try {
            // An override whose series is not in this object falls through to single() and is
            // kept.
            if (v.recurrence_id && v.has_uid && series_uids.contains(v.uid)) continue;  // taken with its series
            if (!v.recurrence_id && is_series(v.comp)) {
                // Pointers into `vevents`, which must not grow from here on.
                std::vector<const Vevent*> overrides;
                for (const Vevent& o : vevents)
                    if (o.recurrence_id && o.has_uid && v.has_uid && o.uid == v.uid) overrides.push_back(&o);
                reader.series(v, overrides, out);
            } else {
                out.events.push_back(reader.single(v));
            }
        } catch (const std::exception& e) {
            // Occurrences that a series pushed before it failed stay in `out.events`; the UID
            // listed here carries no recurrence time.
            out.seen_on_error.push_back(v.has_uid ? v.uid : uid_fallback);
            out.errors.push_back(e.what());
        }
    }
    return out;
}

}  // namespace orvane::calendar
