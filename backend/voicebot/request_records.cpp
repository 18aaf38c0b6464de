/*
 * Turns JSON request bodies, and one query value, into typed records or refuses them with a
 * RecordValidationError. Each record reader first insists on an object, then lets its helpers
 * append RecordIssue entries to one shared list while they fill the record, and calls throw_if_any
 * last, so a half-filled record never reaches the caller. Configuration keys are driven by the
 * kConfigKeys table, whose member pointers choose the check through std::visit, while the TTS part
 * goes through the settings' own validation and has its issues translated. body_object comes
 * before the readers, and validation_response turns the thrown issues into a 422 answer.
 */
#include "voicebot/request_records.h"

#include "orvane/common/json_limits.h"
#include "orvane/common/unicode_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <variant>

namespace orvane::voicebot {
namespace {

using Json = nlohmann::ordered_json;

// Each reason states the rule alone; the key it applies to travels beside it in RecordIssue::loc.
// The same text ends up in the exception's what() and in the 422 answer.
constexpr const char* kTextMsg = "Muss ein Text sein.";
constexpr const char* kIntegerMsg = "Muss eine ganze Zahl sein.";
constexpr const char* kStrictIntegerMsg = "Muss eine ganze Zahl sein (ohne Nachkommastellen, nicht als Text).";
constexpr const char* kNumberMsg = "Muss eine Zahl sein.";
constexpr const char* kTruthMsg = "Muss ein Wahrheitswert sein.";
constexpr const char* kObjectMsg = "Muss ein JSON-Objekt sein.";
constexpr const char* kMissingMsg = "Pflichtfeld fehlt.";

// For errors that end the reading at once, where no further issue could be collected. An empty
// `loc` means the body as a whole.
RecordValidationError single_issue(std::vector<std::string> loc, std::string msg) {
    std::vector<RecordIssue> issues;
    issues.push_back({std::move(loc), std::move(msg)});
    return RecordValidationError(std::move(issues));
}

// The settings' model paths are an ordered map of const keys, which can be
// moved but not copy-assigned.
void take_tts(tts::frontend::TtsSettings& to, tts::frontend::TtsSettings from) {
    // Moves member by member, so a field added to TtsSettings must be added here too, or it
    // silently keeps its default in the configuration and in the download request.
    to.ttsModel = std::move(from.ttsModel);
    to.ttsModelPaths = std::move(from.ttsModelPaths);
    to.ttsSpeaker = std::move(from.ttsSpeaker);
    to.ttsProvider = std::move(from.ttsProvider);
    to.ttsPreviewText = std::move(from.ttsPreviewText);
    to.sttLanguage = std::move(from.sttLanguage);
}

std::string lower(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which bytes above 127 become where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Reads the whole stripped text as a decimal integer: " 42 " gives 42, while "42x", "4.0" and an
// empty text give nothing.
std::optional<long> integer_from_text(const std::string& raw) {
    const std::string text = orvane::common::py_strip(raw);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars knows a minus sign but no plus sign, so a leading plus is stepped over: "+5"
    // gives 5.
    if (first != last && *first == '+') ++first;
    long value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    // A number too large for long is reported through `ec`; `end` short of `last` means characters
    // were left over after the digits.
    if (ec != std::errc() || end != last || first == last) return std::nullopt;
    return value;
}

// The integer forms a lenient reader takes: an integer, a whole finite
// number, an integer in text form, or a truth value.
std::optional<long> lax_integer(const Json& v) {
    if (v.is_number_integer()) {
        // nlohmann counts unsigned values as integers as well, so a value above the range of long
        // is refused here before get<long>() could wrap it.
        if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long>::max())) {
            return std::nullopt;
        }
        return v.get<long>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Accepts 5.0 and refuses 5.5. The size check must come before the cast, because
        // converting a double outside the range of long is undefined; 9.0e18 lies just below the
        // 64-bit limit of about 9.22e18.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e18) return std::nullopt;
        return static_cast<long>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) return integer_from_text(v.get<std::string>());
    return std::nullopt;
}

// A finite number, an integer, a number in text form or a truth value.
std::optional<double> lax_number(const Json& v) {
    if (v.is_number()) {
        // A very large JSON integer may lose precision here, since the value is read as a double
        // whatever its JSON form.
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        const std::string text = orvane::common::py_strip(v.get<std::string>());
        if (text.empty()) return std::nullopt;
        char* end = nullptr;
        const double d = std::strtod(text.c_str(), &end);
        // strtod stops at the first character it can't use, so the end pointer must reach the end
        // of the text: "1.5" passes, "1,5" stops at the comma and is refused. It also reads "inf"
        // and "nan", which the finite check turns away.
        if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

// Case is ignored but surrounding blanks are not stripped, unlike numbers in text form: "Yes" is
// true, " yes" is refused. Serves both JSON values and the `retry` query value.
std::optional<bool> truth_from_text(const std::string& raw) {
    const std::string text = lower(raw);
    for (const char* yes : {"1", "on", "t", "true", "y", "yes"}) {
        if (text == yes) return true;
    }
    for (const char* no : {"0", "off", "f", "false", "n", "no"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

// Of the numbers only 0 and 1 count, whole or as 0.0 and 1.0; a 2 is refused rather than taken as
// true.
std::optional<bool> lax_truth(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() && (v.get<long>() == 0 || v.get<long>() == 1)) return v.get<long>() == 1;
    if (v.is_number_float() && (v.get<double>() == 0.0 || v.get<double>() == 1.0)) return v.get<double>() == 1.0;
    if (v.is_string()) return truth_from_text(v.get<std::string>());
    return std::nullopt;
}

// A bound as the user reads it: German decimal comma, "5,0" rather than "5".
std::string bound_text(double value, bool integral) {
    char buf[32];
    // The caller says which form fits the field, because both kinds of bound are stored as double:
    // 5.0 reads "5" for an integer key and "5,0" for a decimal one.
    if (integral) {
        std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(value));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f", value);
    }
    std::string out = buf;
    std::replace(out.begin(), out.end(), '.', ',');
    return out;
}

// Both bounds are named because both are allowed values; read_key refuses only what lies outside
// them.
std::string range_msg(const ConfigRange& range, bool integral) {
    return "Muss zwischen " + bound_text(range.min, integral) + " und " + bound_text(range.max, integral) + " liegen.";
}

using Field = std::variant<std::string VoiceBotConfigModel::*, long VoiceBotConfigModel::*, double VoiceBotConfigModel::*,
                           bool VoiceBotConfigModel::*, Json VoiceBotConfigModel::*>;

// One row of the configuration table. The member pointer fixes both the target and the type check;
// without a `range` a number has no bounds beyond those of its type. `range` and `strict_integer`
// have an effect on number fields only, the latter on long fields alone.
struct KeyRule {
    const char* key;
    Field field;
    std::optional<ConfigRange> range = std::nullopt;
    bool strict_integer = false;  // a JSON integer only, no lenient forms
};

// The keys the configuration adds to its TTS settings, in their written order.
const KeyRule kConfigKeys[] = {
    {"sipHost", &VoiceBotConfigModel::sipHost},
    {"sipPort", &VoiceBotConfigModel::sipPort},
    {"sipTransport", &VoiceBotConfigModel::sipTransport},
    {"sipUser", &VoiceBotConfigModel::sipUser},
    {"sipPassword", &VoiceBotConfigModel::sipPassword},
    {"sipContext", &VoiceBotConfigModel::sipContext},
    {"llmUrl", &VoiceBotConfigModel::llmUrl},
    {"llmModel", &VoiceBotConfigModel::llmModel},
    {"llmTemperature", &VoiceBotConfigModel::llmTemperature},
    {"ttsSpeed", &VoiceBotConfigModel::ttsSpeed, kTtsSpeedRange},
    {"streamReplies", &VoiceBotConfigModel::streamReplies},
    {"speechThreshold", &VoiceBotConfigModel::speechThreshold, kThresholdRange, true},
    {"endOfSpeechSeconds", &VoiceBotConfigModel::endOfSpeechSeconds, kEndOfSpeechRange},
    {"allowBargeIn", &VoiceBotConfigModel::allowBargeIn},
    {"bargeInThreshold", &VoiceBotConfigModel::bargeInThreshold, kThresholdRange},
    {"bargeInMinMs", &VoiceBotConfigModel::bargeInMinMs, kBargeInMinMsRange},
    {"systemPrompt", &VoiceBotConfigModel::systemPrompt},
    {"greetingText", &VoiceBotConfigModel::greetingText},
    {"waitText", &VoiceBotConfigModel::waitText},
    {"thinkText", &VoiceBotConfigModel::thinkText},
    {"successText", &VoiceBotConfigModel::successText},
    {"appointmentDbPath", &VoiceBotConfigModel::appointmentDbPath},
    {"appointmentBackupPath", &VoiceBotConfigModel::appointmentBackupPath},
    {"slotDurationMinutes", &VoiceBotConfigModel::slotDurationMinutes},
    {"openingHours", &VoiceBotConfigModel::openingHours},
    {"enableCaldav", &VoiceBotConfigModel::enableCaldav},
    {"calendarProvider", &VoiceBotConfigModel::calendarProvider},
    {"caldavUrl", &VoiceBotConfigModel::caldavUrl},
    {"caldavUser", &VoiceBotConfigModel::caldavUser},
    {"caldavPassword", &VoiceBotConfigModel::caldavPassword},
    {"caldavCalendarName", &VoiceBotConfigModel::caldavCalendarName},
    {"caldavSyncIntervalMinutes", &VoiceBotConfigModel::caldavSyncIntervalMinutes},
    {"outlookClientId", &VoiceBotConfigModel::outlookClientId},
    {"outlookTenantId", &VoiceBotConfigModel::outlookTenantId},
    {"outlookClientSecret", &VoiceBotConfigModel::outlookClientSecret},
    {"advancedDebugging", &VoiceBotConfigModel::advancedDebugging},
};

// Reads one key into the record; the reason when its value is refused.
std::optional<std::string> read_key(const KeyRule& rule, const Json& v, VoiceBotConfigModel& out) {
    // std::visit picks the overload by the member pointer's type, so a new type in Field doesn't
    // compile until it has an overload here. Each overload writes the field only after every check
    // has passed; a refused value leaves the default in place.
    struct Reader {
        const KeyRule& rule;
        const Json& v;
        VoiceBotConfigModel& out;
        std::optional<std::string> operator()(std::string VoiceBotConfigModel::*f) const {
            if (!v.is_string()) return kTextMsg;
            out.*f = v.get<std::string>();
            return std::nullopt;
        }
        std::optional<std::string> operator()(long VoiceBotConfigModel::*f) const {
            std::optional<long> n;
            if (rule.strict_integer) {
                // Sorts out 5.0, "5" and true by JSON type, then still goes through lax_integer
                // for its overflow check. A too large integer therefore gets the strict message as
                // well.
                if (v.is_number_integer()) n = lax_integer(v);
                if (!n) return kStrictIntegerMsg;
            } else {
                n = lax_integer(v);
                if (!n) return kIntegerMsg;
            }
            // The range is checked on the converted value, so the text "70000" meets the same
            // bounds as the number 70000.
            if (rule.range && (*n < rule.range->min || *n > rule.range->max)) return range_msg(*rule.range, true);
            out.*f = *n;
            return std::nullopt;
        }
        std::optional<std::string> operator()(double VoiceBotConfigModel::*f) const {
            const std::optional<double> d = lax_number(v);
            if (!d) return kNumberMsg;
            if (rule.range && (*d < rule.range->min || *d > rule.range->max)) return range_msg(*rule.range, false);
            out.*f = *d;
            return std::nullopt;
        }
        std::optional<std::string> operator()(bool VoiceBotConfigModel::*f) const {
            const std::optional<bool> b = lax_truth(v);
            if (!b) return kTruthMsg;
            out.*f = *b;
            return std::nullopt;
        }
        std::optional<std::string> operator()(Json VoiceBotConfigModel::*f) const {
            // Stored as sent, whatever its JSON type, null included; code that uses such a field
            // can't rely on its shape.
            out.*f = v;
            return std::nullopt;
        }
    };
    return std::visit(Reader{rule, v, out}, rule.field);
}

// Puts the path of the enclosing object before an issue's own path: prefix {"config"} and loc
// {"sipPort"} give {"config", "sipPort"}. An empty prefix leaves the path as it is.
std::vector<std::string> nested(const std::vector<std::string>& prefix, std::vector<std::string> loc) {
    std::vector<std::string> out = prefix;
    out.insert(out.end(), loc.begin(), loc.end());
    return out;
}

// The TTS settings' own issues, in the German of the other reasons.
std::string tts_issue_msg(const tts::frontend::ValidationIssue& issue) {
    if (issue.type == "string_type") return kTextMsg;
    if (issue.type == "dict_type" || issue.type == "model_type") return kObjectMsg;
    if (issue.type == "literal_error") return "Muss \"qwen\" oder \"orpheus\" sein.";
    if (issue.type == "string_too_short") return "Muss mindestens 1 Zeichen lang sein.";
    if (issue.type == "string_too_long") return "Darf höchstens 1000 Zeichen lang sein.";
    // A type without a translation above keeps the message the settings validation gave it.
    return issue.msg;
}

// The TTS settings of `data` (normalised first), their issues appended.
tts::frontend::TtsSettings read_tts_part(const Json& data, std::vector<RecordIssue>& issues) {
    try {
        return tts::frontend::TtsSettings::model_validate(data);
    } catch (const tts::frontend::SettingsValidationError& e) {
        for (const tts::frontend::ValidationIssue& issue : e.issues()) {
            std::vector<std::string> loc;
            if (!issue.loc.empty()) {
                // "ttsModelPaths.<model id>": the id itself may hold dots.
                const std::size_t dot = issue.loc.find('.');
                // Only the first dot splits: "ttsModelPaths.a.b" becomes {"ttsModelPaths", "a.b"}.
                // Without a dot, substr up to npos takes the whole text as the single part.
                loc.push_back(issue.loc.substr(0, dot));
                if (dot != std::string::npos) loc.push_back(issue.loc.substr(dot + 1));
            }
            issues.push_back({std::move(loc), tts_issue_msg(issue)});
        }
        // Default settings stand in so that the caller can go on and collect issues of the other
        // keys. They never leave the readers, since the appended issues make throw_if_any throw.
        return {};
    }
}

// Needed before any key lookup: find() on a JSON value that isn't an object just reports the key
// as absent, so an array would otherwise pass for a record without keys.
void require_object(const Json& data) {
    if (!data.is_object()) throw single_issue({}, kObjectMsg);
}

void read_config_into(const Json& data, VoiceBotConfigModel& out, std::vector<RecordIssue>& issues,
                      const std::vector<std::string>& prefix) {
    if (!data.is_object()) {
        // Appended rather than thrown, unlike require_object, so that a bad nested `config` is
        // reported together with the issues of its sibling keys.
        issues.push_back({prefix, kObjectMsg});
        return;
    }
    // Issues are gathered with paths relative to this object and get the prefix only at the end,
    // so the helpers needn't know where the object is nested.
    std::vector<RecordIssue> own;
    take_tts(out, read_tts_part(data, own));
    for (const KeyRule& rule : kConfigKeys) {
        const auto it = data.find(rule.key);
        // An absent key keeps the record's default. A null is not absent: it goes to read_key,
        // which refuses it for every field type but Json.
        if (it == data.end()) continue;
        if (auto reason = read_key(rule, *it, out)) own.push_back({{rule.key}, std::move(*reason)});
    }
    for (RecordIssue& issue : own) issues.push_back({nested(prefix, std::move(issue.loc)), std::move(issue.msg)});
}

// A text key: required (missing is an issue) or with its default kept.
void read_text(const Json& data, const char* key, std::string& out, bool required, std::vector<RecordIssue>& issues) {
    const auto it = data.find(key);
    if (it == data.end()) {
        if (required) issues.push_back({{key}, kMissingMsg});
        return;
    }
    // A null counts as a wrong type here, not as a missing key, even where the key is optional.
    if (!it->is_string()) {
        issues.push_back({{key}, kTextMsg});
        return;
    }
    out = it->get<std::string>();
}

// Null means that no configuration was sent. With a bad one the returned record is incomplete, so
// callers must run throw_if_any before they hand it on.
std::shared_ptr<const VoiceBotConfigModel> read_optional_config(const Json& data, std::vector<RecordIssue>& issues) {
    const auto it = data.find("config");
    if (it == data.end() || it->is_null()) return nullptr;
    auto config = std::make_shared<VoiceBotConfigModel>();
    read_config_into(*it, *config, issues, {"config"});
    return config;
}

// Moves the issues into the exception, so it belongs after the last step that may append to them.
void throw_if_any(std::vector<RecordIssue>& issues) {
    if (!issues.empty()) throw RecordValidationError(std::move(issues));
}

// Builds the what() text. One issue at {"config", "sipPort"} with kIntegerMsg gives "1 ungültige
// Angabe(n): config.sipPort: Muss eine ganze Zahl sein."; an empty path is shown as "body".
std::string describe(const std::vector<RecordIssue>& issues) {
    std::string out = std::to_string(issues.size()) + " ungültige Angabe(n):";
    for (const RecordIssue& issue : issues) {
        std::string where;
        for (const std::string& part : issue.loc) where += (where.empty() ? "" : ".") + part;
        out += " " + (where.empty() ? std::string("body") : where) + ": " + issue.msg;
    }
    return out;
}

// Decodes a query key or value: "a%2Bb+c" becomes "a+b c". A percent sign without two hex digits
// after it stays as it is, which also keeps std::stoi from throwing. Split at "&" and "=" before
// decoding, or an encoded separator would be taken for a real one.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// The base class is initialised before issues_, so describe() still reads the full list before it
// is moved into the member.
RecordValidationError::RecordValidationError(std::vector<RecordIssue> issues)
    : std::invalid_argument(describe(issues)), issues_(std::move(issues)) {}

VoiceBotConfigModel read_voice_bot_config(const Json& data) {
    require_object(data);
    std::vector<RecordIssue> issues;
    VoiceBotConfigModel config;
    read_config_into(data, config, issues, {});
    throw_if_any(issues);
    return config;
}

tts::frontend::TtsSettings read_tts_settings(const Json& data) {
    require_object(data);
    std::vector<RecordIssue> issues;
    tts::frontend::TtsSettings settings = read_tts_part(data, issues);
    throw_if_any(issues);
    return settings;
}

DownloadRequest read_download_request(const Json& data) {
    require_object(data);
    std::vector<RecordIssue> issues;
    DownloadRequest request;
    // The request is itself a TtsSettings, so its base part is filled in place; a bad setting and
    // a missing `modelId` are then reported together.
    take_tts(request, read_tts_part(data, issues));
    read_text(data, "modelId", request.modelId, true, issues);
    throw_if_any(issues);
    return request;
}

VoicePreviewRequest read_voice_preview_request(const Json& data) {
    require_object(data);
    std::vector<RecordIssue> issues;
    VoicePreviewRequest request;
    read_text(data, "modelId", request.modelId, true, issues);
    read_text(data, "speaker", request.speaker, true, issues);
    read_text(data, "language", request.language, false, issues);
    request.config = read_optional_config(data, issues);
    throw_if_any(issues);
    return request;
}

SynthesizeRequest read_synthesize_request(const Json& data) {
    require_object(data);
    std::vector<RecordIssue> issues;
    SynthesizeRequest request;
    read_text(data, "text", request.text, true, issues);
    request.config = read_optional_config(data, issues);
    throw_if_any(issues);
    return request;
}

CaldavTestRequest read_caldav_test_request(const Json& data) {
    require_object(data);
    std::vector<RecordIssue> issues;
    CaldavTestRequest request;
    read_text(data, "caldavUrl", request.caldavUrl, true, issues);
    read_text(data, "caldavUser", request.caldavUser, true, issues);
    read_text(data, "caldavPassword", request.caldavPassword, true, issues);
    // Three cases stay apart: an absent key keeps the default empty text, null clears the
    // optional, and a text replaces it.
    if (const auto it = data.find("caldavCalendarName"); it != data.end()) {
        if (it->is_null()) {
            request.caldavCalendarName.reset();
        } else if (it->is_string()) {
            request.caldavCalendarName = it->get<std::string>();
        } else {
            issues.push_back({{"caldavCalendarName"}, kTextMsg});
        }
    }
    for (auto [key, out] : {std::pair{"calendarProvider", &request.calendarProvider},
                            std::pair{"outlookClientId", &request.outlookClientId},
                            std::pair{"outlookTenantId", &request.outlookTenantId},
                            std::pair{"outlookClientSecret", &request.outlookClientSecret}}) {
        const auto it = data.find(key);
        // Here null and absent mean the same: the optional stays empty.
        if (it == data.end() || it->is_null()) continue;
        if (it->is_string()) *out = it->get<std::string>();
        else issues.push_back({{key}, kTextMsg});
    }
    throw_if_any(issues);
    return request;
}

Json body_object(const speech_server::Request& request) {
    // A body of nothing but whitespace counts as missing and so doesn't get the message for
    // invalid JSON.
    if (orvane::common::py_strip(request.body).empty()) throw single_issue({}, kMissingMsg);
    Json data;
    try {
        data = orvane::common::parse_json<Json>(request.body);
    } catch (const orvane::common::JsonTooDeep&) {
        throw single_issue({}, "Der Inhalt ist zu tief verschachtelt (höchstens " +
                                   std::to_string(orvane::common::kJsonMaxDepth) + " Ebenen).");
    } catch (const nlohmann::json::exception&) {
        throw single_issue({}, "Der Inhalt ist kein gültiges JSON.");
    }
    require_object(data);
    return data;
}

// Walks the pairs from left to right. With several `retry` pairs the last one decides, yet an
// unreadable value anywhere is refused at once: "a=1&retry=0&retry=on" gives true.
bool read_retry_query(const speech_server::Request& request) {
    std::string_view query = request.query;
    std::optional<bool> value;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The rest is cut off before the key is looked at, because the `continue` below would
        // otherwise see the same pair forever.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) != "retry") continue;
        // A bare "retry" without "=" is read as an empty text, which is no truth word and is
        // refused; it doesn't switch the retry on.
        const std::string text = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        value = truth_from_text(text);
        if (!value) throw single_issue({"retry"}, kTruthMsg);
    }
    return value.value_or(false);
}

speech_server::Response validation_response(const RecordValidationError& error, const char* where) {
    Json detail = Json::array();
    for (const RecordIssue& issue : error.issues()) {
        // The path starts with `where`, so an issue of the whole body is located at ["body"] and
        // never at an empty list.
        Json loc = Json::array({where});
        for (const std::string& part : issue.loc) loc.push_back(part);
        detail.push_back(Json{{"loc", std::move(loc)}, {"msg", issue.msg}});
    }
    return speech_server::error_response(422, detail);
}

}  // namespace orvane::voicebot
