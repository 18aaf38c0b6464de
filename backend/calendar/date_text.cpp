/*
 * Turns date texts into local times and back. Stored texts go through parse_db_date, which tries
 * the fixed nineteen-character form first, then ISO forms, then undashed ones, and throws
 * DateParseError when nothing fits; texts from the call's tools go through read_tool_date and
 * read_tool_date_time, which give nullopt instead. The readers gather numbers in a Fields, check
 * them, and only then call to_local, which checks nothing itself. A text with an offset is
 * converted to the given zone, while one without names local wall time. The writers at the end
 * share split, the reverse of to_local.
 */
#include "calendar/date_text.h"

#include <array>
#include <cstdio>
#include <optional>
#include <span>

#include "orvane/common/unicode_text.h"

namespace orvane::calendar {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Parts that a text leaves out stay zero, so a date alone means midnight. The numbers are
// unchecked until valid_date and the range tests have run.
struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
};

// The calendar check covers month lengths and leap years: 2024-02-29 passes, 2025-02-29 does not.
// Callers pass numbers read from digits, so the casts never see a negative value.
bool valid_date(int y, int m, int d) {
    if (y < 1 || y > 9999) return false;
    return date::year_month_day(date::year(y), date::month(static_cast<unsigned>(m)), date::day(static_cast<unsigned>(d))).ok();
}

// Expects fields that were already checked; an impossible date would not be noticed here.
LocalDateTime to_local(const Fields& f) {
    const date::year_month_day ymd(date::year(f.year), date::month(static_cast<unsigned>(f.month)),
                                   date::day(static_cast<unsigned>(f.day)));
    return LocalDateTime(date::local_days(ymd)) + hours(f.hour) + minutes(f.minute) + seconds(f.second) +
           microseconds(f.micro);
}

// Subtracting the offset gives UTC, which the zone then turns into its own wall time: 10:00 at
// +02:00 is 08:00 UTC, or 09:00 in a zone one hour ahead. Summer time is thus decided by the
// instant itself.
LocalDateTime utc_to_local(LocalDateTime as_utc, microseconds offset, const date::time_zone& zone) {
    const date::sys_time<microseconds> utc(as_utc.time_since_epoch() - offset);
    return zone.to_local(utc);
}

// `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    // On failure `out` keeps its old value. Callers ask for at most four digits, so the sum cannot
    // overflow.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!is_digit(s[i])) return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// hh[:mm[:ss[.f...]]] or hh[mm[ss[.f...]]]; a fraction of any length, kept to
// microseconds. Returns false for anything else.
bool read_clock(std::string_view t, Fields& f, bool allow_fraction) {
    if (!read_digits(t, 0, 2, f.hour)) return false;
    std::size_t q = 2;
    if (q == t.size()) return f.hour <= 23;
    // The character after the hour fixes the style for the rest: "10:30:15" and "103015" pass,
    // while the mixtures "10:3015" and "1030:15" are refused.
    const bool extended = t[q] == ':';
    if (extended) ++q;
    if (!read_digits(t, q, 2, f.minute)) return false;
    q += 2;
    if (q < t.size()) {
        if (extended) {
            if (t[q] != ':') return false;
            ++q;
        }
        if (!read_digits(t, q, 2, f.second)) return false;
        q += 2;
        if (q < t.size()) {
            if (!allow_fraction || (t[q] != '.' && t[q] != ',')) return false;
            ++q;
            const std::size_t begin = q;
            // Digits after the sixth are read but dropped without rounding, and missing ones are
            // filled with zeros: ".1234567" gives 123456 and ".5" gives 500000.
            int micro = 0, kept = 0;
            while (q < t.size() && is_digit(t[q])) {
                if (kept < 6) {
                    micro = micro * 10 + (t[q] - '0');
                    ++kept;
                }
                ++q;
            }
            // Refuses a point or comma without a digit after it, and whatever follows the
            // fraction.
            if (q == begin || q != t.size()) return false;
            while (kept++ < 6) micro *= 10;
            f.micro = micro;
        }
    }
    return f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// `value` is the wall time as written, not yet shifted by `offset`. An empty offset means the text
// named none, and parse_db_date decides what that implies.
struct IsoValue {
    LocalDateTime value;
    std::optional<microseconds> offset;
};

// datetime.fromisoformat's forms that the calendar meets.
std::optional<IsoValue> read_iso(std::string_view s) {
    Fields f;
    std::size_t p = 0;
    // The fifth character picks the dashed or the undashed date. The length test comes first, so
    // the fixed positions exist when they are read.
    if (s.size() >= 10 && s[4] == '-') {
        if (s[7] != '-' || !read_digits(s, 0, 4, f.year) || !read_digits(s, 5, 2, f.month) ||
            !read_digits(s, 8, 2, f.day))
            return std::nullopt;
        p = 10;
    } else if (s.size() >= 8) {
        if (!read_digits(s, 0, 4, f.year) || !read_digits(s, 4, 2, f.month) || !read_digits(s, 6, 2, f.day))
            return std::nullopt;
        p = 8;
    } else {
        return std::nullopt;
    }
    if (!valid_date(f.year, f.month, f.day)) return std::nullopt;
    // A date alone is complete and stands for midnight.
    if (p == s.size()) return IsoValue{to_local(f), std::nullopt};
    if (s[p] != 'T' && s[p] != ' ') return std::nullopt;
    ++p;
    // The search starts behind the date, so its dashes are not mistaken for a sign:
    // "2026-03-05T10:00-02:00" splits into the clock "10:00" and the offset "-02:00".
    std::size_t tz = p;
    while (tz < s.size() && s[tz] != '+' && s[tz] != '-' && s[tz] != 'Z') ++tz;
    if (tz == s.size()) tz = std::string_view::npos;
    const std::string_view clock = s.substr(p, tz == std::string_view::npos ? std::string_view::npos : tz - p);
    if (!read_clock(clock, f, true)) return std::nullopt;
    IsoValue out{to_local(f), std::nullopt};
    if (tz == std::string_view::npos) return out;
    if (s[tz] == 'Z') {
        // Nothing may follow the "Z".
        if (tz + 1 != s.size()) return std::nullopt;
        out.offset = microseconds(0);
        return out;
    }
    // The offset uses the clock's own reader, so "+02", "+0200" and "+02:00" mean the same, and
    // hours above 23 are refused.
    Fields off;
    if (!read_clock(s.substr(tz + 1), off, true)) return std::nullopt;
    const microseconds magnitude = hours(off.hour) + minutes(off.minute) + seconds(off.second) + microseconds(off.micro);
    out.offset = s[tz] == '-' ? -magnitude : magnitude;
    return out;
}

// strptime as Python reads a format: each directive is a list of forms tried
// in order, the first form that lets the rest of the format match wins, and a
// blank in the format stands for any run of white space. The text comes from
// a caller or a language model, so the format is matched by a loop that
// remembers one choice per field: no text, however long, makes it recurse,
// and its only part of open length, a run of white space, is read once per
// choice of the fields before it.

// One character of a form: a range of bytes.
struct CharRange {
    char lo, hi;
    bool has(char c) const { return c >= lo && c <= hi; }
};
constexpr CharRange kAnyDigit{'0', '9'};
constexpr CharRange just(char c) { return {c, c}; }

// One form of a field: up to four characters.
struct Form {
    // Only the first `length` entries count; the remaining ones are never compared.
    std::array<CharRange, 4> chars;
    std::size_t length;
};

constexpr Form kYearForms[] = {{{kAnyDigit, kAnyDigit, kAnyDigit, kAnyDigit}, 4}};
// Two-digit forms stand before the one-digit form so that "12" is first tried as month 12, not as
// month 1 with a "2" left over.
constexpr Form kMonthForms[] = {{{just('1'), CharRange{'0', '2'}}, 2}, {{just('0'), CharRange{'1', '9'}}, 2},
                                {{CharRange{'1', '9'}}, 1}};
// The last form is a day padded with a blank, as in " 5"; match_start leaves the blank out when it
// computes the number.
constexpr Form kDayForms[] = {{{just('3'), CharRange{'0', '1'}}, 2}, {{CharRange{'1', '2'}, kAnyDigit}, 2},
                              {{just('0'), CharRange{'1', '9'}}, 2}, {{CharRange{'1', '9'}}, 1},
                              {{just(' '), CharRange{'1', '9'}}, 2}};
constexpr Form kHourForms[] = {{{just('2'), CharRange{'0', '3'}}, 2}, {{CharRange{'0', '1'}, kAnyDigit}, 2},
                               {{kAnyDigit}, 1}};
constexpr Form kMinuteForms[] = {{{CharRange{'0', '5'}, kAnyDigit}, 2}, {{kAnyDigit}, 1}};
// 60 and 61 match here, as they do in Python's format, and are refused later by the range test in
// strptime.
constexpr Form kSecondForms[] = {{{just('6'), CharRange{'0', '1'}}, 2}, {{CharRange{'0', '5'}, kAnyDigit}, 2},
                                 {{kAnyDigit}, 1}};

enum class Field { year, month, day, hour, minute, second };

// `kind` tells which members count: `field` and `forms` for a field, `literal` for a fixed
// character, none of them for a blank run.
struct Element {
    enum class Kind { field, literal, blanks };
    Kind kind;
    Field field = Field::year;
    std::span<const Form> forms = {};
    char literal = 0;
};

constexpr Element field(Field f, std::span<const Form> forms) { return {Element::Kind::field, f, forms}; }
constexpr Element literal(char c) { return {Element::Kind::literal, Field::year, {}, c}; }
// Every field's forms start with a digit, and a blank run is always followed
// by a field, so giving back white space could never let the rest match:
// the run is taken whole.
constexpr Element kBlanks{Element::Kind::blanks};
constexpr Element kYear = field(Field::year, kYearForms);
constexpr Element kMonth = field(Field::month, kMonthForms);
constexpr Element kDay = field(Field::day, kDayForms);
constexpr Element kHour = field(Field::hour, kHourForms);
constexpr Element kMinute = field(Field::minute, kMinuteForms);
constexpr Element kSecond = field(Field::second, kSecondForms);

constexpr Element kToolDate[] = {kYear, literal('-'), kMonth, literal('-'), kDay};
constexpr Element kToolDateTime[] = {kYear, literal('-'), kMonth, literal('-'), kDay, kBlanks, kHour, literal(':'), kMinute};
// Without separators a field's end depends on the form it took, so these two formats rely most on
// match_start going back to try another form.
constexpr Element kBasicDateTime[] = {kYear, kMonth, kDay, kBlanks, kHour, kMinute, kSecond};
constexpr Element kBasicDate[] = {kYear, kMonth, kDay};

struct StrptimeFormat {
    const char* name;
    std::span<const Element> elements;
};
constexpr StrptimeFormat kToolDateFormat{"%Y-%m-%d", kToolDate};
constexpr StrptimeFormat kToolDateTimeFormat{"%Y-%m-%d %H:%M", kToolDateTime};
constexpr StrptimeFormat kBasicDateTimeFormat{"%Y%m%d %H%M%S", kBasicDateTime};
constexpr StrptimeFormat kBasicDateFormat{"%Y%m%d", kBasicDate};
// Must be at least the element count of the longest format, now nine, because it sizes the arrays
// in match_start.
constexpr std::size_t kMaxElements = 12;

bool form_at(std::string_view text, std::size_t at, const Form& form) {
    // `at` never exceeds the text's length, since match_start moves on only past characters that
    // matched; otherwise this subtraction would wrap around.
    if (form.length > text.size() - at) return false;
    for (std::size_t k = 0; k < form.length; ++k) {
        if (!form.chars[k].has(text[at + k])) return false;
    }
    return true;
}

// The length of the start of `text` that the format matches, or nullopt;
// `fields` gets each field's number.
std::optional<std::size_t> match_start(std::string_view text, std::span<const Element> format, Fields& fields) {
    // While element i is tried, at[0] to at[i] hold the starts that follow from the forms chosen
    // so far; later entries may be left over from an abandoned attempt.
    std::array<std::size_t, kMaxElements + 1> at{};  // where element i starts
    std::array<std::size_t, kMaxElements> form{};    // the form field i took
    std::size_t i = 0;
    bool fresh = true;  // element i is entered afresh, not asked for its next form
    while (i < format.size()) {
        const Element& e = format[i];
        bool matched = false;
        if (e.kind == Element::Kind::field) {
            // When asked again, a field continues behind the form it took last, so no choice is
            // tried twice for the same start and the loop must end.
            for (std::size_t f = fresh ? 0 : form[i] + 1; f < e.forms.size() && !matched; ++f) {
                if (!form_at(text, at[i], e.forms[f])) continue;
                form[i] = f;
                at[i + 1] = at[i] + e.forms[f].length;
                matched = true;
            }
        } else if (fresh && e.kind == Element::Kind::literal) {
            // The next start is written even without a match, but it is read only after a match
            // has moved i forward.
            matched = at[i] < text.size() && text[at[i]] == e.literal;
            at[i + 1] = at[i] + 1;
        } else if (fresh) {
            std::size_t end = at[i];
            while (end < text.size() && is_blank(text[end])) ++end;
            matched = end > at[i];
            at[i + 1] = end;
        }
        // A literal or a blank run matches one way only: asked again, it
        // hands the question on to the element before it.
        if (matched) {
            ++i;
            fresh = true;
        } else if (i == 0) {
            // The first element has no form left and nothing stands before it, so the format
            // cannot match.
            return std::nullopt;
        } else {
            // Goes back one element for another choice. With year, month and day on "202612", the
            // month takes "12", the day finds nothing, the month is asked again and takes "1", and
            // the day becomes 2.
            --i;
            fresh = false;
        }
    }
    // Numbers are computed only once the whole format has matched, so an abandoned choice never
    // reaches `fields`.
    for (std::size_t k = 0; k < format.size(); ++k) {
        if (format[k].kind != Element::Kind::field) continue;
        int value = 0;
        for (std::size_t p = at[k]; p < at[k + 1]; ++p) {
            // Passes over the blank of a padded day: " 5" gives 5.
            if (text[p] != ' ') value = value * 10 + (text[p] - '0');
        }
        switch (format[k].field) {
            case Field::year: fields.year = value; break;
            case Field::month: fields.month = value; break;
            case Field::day: fields.day = value; break;
            case Field::hour: fields.hour = value; break;
            case Field::minute: fields.minute = value; break;
            case Field::second: fields.second = value; break;
        }
    }
    return at[format.size()];
}

// Returns the value, or the error text strptime would raise.
std::optional<LocalDateTime> strptime(std::string_view text, const StrptimeFormat& format, std::string* error) {
    // A match alone is not enough: the text must be used up, and the date and second must be real.
    // `error` may be null, as the tool readers pass it.
    Fields f;
    const std::optional<std::size_t> matched = match_start(text, format.elements, f);
    if (!matched) {
        if (error) *error = "time data '" + std::string(text) + "' does not match format '" + format.name + "'";
        return std::nullopt;
    }
    if (*matched != text.size()) {
        if (error) *error = "unconverted data remains: " + std::string(text.substr(*matched));
        return std::nullopt;
    }
    if (f.year < 1) {
        if (error) *error = "year 0 is out of range";
        return std::nullopt;
    }
    if (!valid_date(f.year, f.month, f.day)) {
        if (error) *error = "day is out of range for month";
        return std::nullopt;
    }
    if (f.second > 59) {
        if (error) *error = "second must be in 0..59";
        return std::nullopt;
    }
    return to_local(f);
}

// No surrounding white space (ASCII, or a byte that may start a Unicode space).
bool needs_strip(std::string_view s) {
    // Errs towards true: a last letter such as "é" counts too, which merely sends the text down
    // the copying path.
    auto spacey = [](unsigned char c) { return c <= ' ' || c >= 0x80; };
    return s.empty() || spacey(static_cast<unsigned char>(s.front())) || spacey(static_cast<unsigned char>(s.back()));
}

std::string two(int v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

// Rounds down to the day instead of towards zero, so a time before 1970 also keeps its own date
// and a time of day that is not negative.
Fields split(LocalDateTime t) {
    const auto day = date::floor<date::days>(t);
    const date::year_month_day ymd(day);
    const date::hh_mm_ss<microseconds> tod(t - day);
    Fields f;
    f.year = static_cast<int>(ymd.year());
    f.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    f.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    f.hour = static_cast<int>(tod.hours().count());
    f.minute = static_cast<int>(tod.minutes().count());
    f.second = static_cast<int>(tod.seconds().count());
    f.micro = static_cast<int>(tod.subseconds().count());
    return f;
}

// The form every writer of the table uses, "YYYY-MM-DDTHH:MM:SS", read
// without the general machinery: the availability check and the booking
// read every stored row on every call.
std::optional<LocalDateTime> read_stored_form(std::string_view s) {
    // Length and separators are tested before any digit is read. A text that differs, for example
    // by a fraction or an offset, is not an error here; parse_db_date goes on to the general
    // readers.
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    Fields f;
    if (!read_digits(s, 0, 4, f.year) || !read_digits(s, 5, 2, f.month) || !read_digits(s, 8, 2, f.day) ||
        !read_digits(s, 11, 2, f.hour) || !read_digits(s, 14, 2, f.minute) || !read_digits(s, 17, 2, f.second))
        return std::nullopt;
    if (f.hour > 23 || f.minute > 59 || f.second > 59 || !valid_date(f.year, f.month, f.day)) return std::nullopt;
    return to_local(f);
}

}  // namespace

// The order runs from the cheapest reading to the most lenient, and the first that succeeds
// decides. A missing value throws at once.
LocalDateTime parse_db_date(std::optional<std::string_view> value, const date::time_zone& zone) {
    if (!value) throw DateParseError("Unbekanntes Datumsformat: None");
    const std::string_view raw = *value;
    if (auto stored = read_stored_form(raw)) return *stored;
    // Other ISO texts without surrounding blanks or "Z" need no copies either.
    if (!needs_strip(raw) && raw.find('Z') == std::string_view::npos) {
        if (auto iso = read_iso(raw)) {
            return iso->offset ? utc_to_local(iso->value, *iso->offset, zone) : iso->value;
        }
    }
    const std::string s = orvane::common::py_strip(raw);
    // Noted now because the "Z" is removed further down, where nothing else would show that the
    // time was UTC.
    const bool is_utc = !s.empty() && s.back() == 'Z';

    std::string with_offsets;
    with_offsets.reserve(s.size() + 8);
    // "2026-03-05T10:00:00Z" becomes "2026-03-05T10:00:00+00:00", so that read_iso returns an
    // offset of zero.
    for (char c : s) {
        if (c == 'Z')
            with_offsets += "+00:00";
        else
            with_offsets += c;
    }
    if (auto iso = read_iso(with_offsets)) {
        return iso->offset ? utc_to_local(iso->value, *iso->offset, zone) : iso->value;
    }

    // The last ISO attempt drops each "Z" and turns "T" into a blank. Trimming again matters:
    // "2026-03-05TZ" would otherwise keep a blank at its end and not be read as a date.
    std::string bare;
    for (char c : s) {
        if (c == 'Z') continue;
        bare += c == 'T' ? ' ' : c;
    }
    const std::string c = orvane::common::py_strip(bare);
    if (auto iso = read_iso(c)) {
        if (iso->offset) return utc_to_local(iso->value, *iso->offset, zone);
        // "20260305Z" arrives here as a bare date; is_utc makes it midnight UTC, which is then
        // moved into the zone.
        return is_utc ? utc_to_local(iso->value, microseconds(0), zone) : iso->value;
    }
    // A dash among the first eight characters marks a dashed date, which the undashed formats
    // below could not read.
    const bool no_dash_in_date = std::string_view(c).substr(0, 8).find('-') == std::string_view::npos;
    std::string error;
    if (c.size() >= 15 && no_dash_in_date) {
        // Only the first 15 characters, "YYYYMMDD HHMMSS", are read, so "20260305 100000 extra"
        // still gives ten o'clock.
        auto t = strptime(std::string_view(c).substr(0, 15), kBasicDateTimeFormat, &error);
        if (!t) throw DateParseError(error);
        return is_utc ? utc_to_local(*t, microseconds(0), zone) : *t;
    }
    if (c.size() == 8 && no_dash_in_date) {
        // Plain eight-digit dates were already taken by read_iso. What remains is a form like
        // "202603 5", read as 5 March, or an impossible date such as "20260230", which gets its
        // error text here.
        auto t = strptime(c, kBasicDateFormat, &error);
        if (!t) throw DateParseError(error);
        return *t;
    }
    // Quotes the text as stored, before trimming and replacing, so that the row can be found by
    // it.
    throw DateParseError("Unbekanntes Datumsformat: " + std::string(raw));
}

std::optional<LocalDate> read_tool_date(std::string_view text) {
    auto t = strptime(text, kToolDateFormat, nullptr);
    if (!t) return std::nullopt;
    // The format has no time part, so this only changes the type and loses nothing.
    return date::floor<date::days>(*t);
}

// White space between date and time may be of any length, but a text that goes on after the
// minutes gives nullopt.
std::optional<LocalDateTime> read_tool_date_time(std::string_view text) {
    return strptime(text, kToolDateTimeFormat, nullptr);
}

// Whole seconds are written without a fraction, which gives for four-digit years the nineteen
// characters that read_stored_form takes on its fast path.
std::string iso_text(LocalDateTime t) {
    const Fields f = split(t);
    char b[40];
    if (f.micro != 0)
        std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", f.year, f.month, f.day, f.hour, f.minute,
                      f.second, f.micro);
    else
        std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
    return b;
}

std::string ymd_text(LocalDate d) {
    const Fields f = split(LocalDateTime(d));
    char b[24];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", f.year, f.month, f.day);
    return b;
}

std::string ymd_hm_text(LocalDateTime t) {
    const Fields f = split(t);
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d", f.year, f.month, f.day, f.hour, f.minute);
    return b;
}

std::string hm_text(LocalDateTime t) {
    const Fields f = split(t);
    return two(f.hour) + ":" + two(f.minute);
}

// Day and month without the year, as in "05.03. 09:05".
std::string dm_hm_text(LocalDateTime t) {
    const Fields f = split(t);
    return two(f.day) + "." + two(f.month) + ". " + two(f.hour) + ":" + two(f.minute);
}

// 5 March 2026, 09:05:00 gives "20260305_090500". The fixed widths, largest unit first, make
// four-digit years sort by time as plain text.
std::string stamp_text(LocalDateTime t) {
    const Fields f = split(t);
    char b[32];
    std::snprintf(b, sizeof b, "%04d%02d%02d_%02d%02d%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
    return b;
}

}  // namespace orvane::calendar
