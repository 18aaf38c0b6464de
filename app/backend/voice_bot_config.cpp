/*
 * Holds the voice bot's configuration, turns it into JSON and back, and parses two status answers.
 * toJson writes the fields plus three values worked out on the spot; fromJson reads such an object
 * into an existing configuration, with a different tolerance for wrong types per key. Speech
 * language and model server address aren't fields here: they come from the shared SettingsManager
 * at each call. Opening hours are kept as JSON text and become a list of days only through
 * openingHoursMap. Wrong types in strictly read keys are gathered while loading and reported once
 * at the end.
 */
#include "backend/voice_bot_config.h"

#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/voice_bot_prompt.h"
#include "core/settings/json_values.h"
#include "core/settings/settings_manager.h"
#include "orvane/common/json_limits.h"

namespace orvane::app::backend {

using json_values::trimmed;

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

QString textForm(const Json& value) { return json_values::text(value); }

// Python's and Dart's int.tryParse of a value's text form.
std::optional<int> parsedInt(const Json& value) {
    // Parses as 64 bit first so that the range test can work: "99999999999" fits a qlonglong but
    // not an int and gives nullopt instead of a wrapped number. Text such as "12.5" fails too.
    bool ok = false;
    const qlonglong parsed = trimmed(textForm(value)).toLongLong(&ok);
    if (!ok || parsed < std::numeric_limits<int>::min() || parsed > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(parsed);
}

int truncatedToInt(double value) {
    // Drops the fraction towards zero, then clamps, because casting an out-of-range double to int
    // is undefined. 260.9 gives 260, -1.9 gives -1 and 1e12 gives the largest int.
    const double t = std::trunc(value);
    return static_cast<int>(std::clamp(t, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

// Returns a pointer into the given object, so it lives only as long as that object stays
// unchanged. A key holding JSON null still gives a non-null pointer; callers that treat null as
// absent must test for it.
const Json* member(const Json& json, const char* key) {
    const auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
}

// Collects the first strictly typed key whose value had the wrong type.
struct TypeFaults {
    // Later faults are dropped, so the error names the key that fromJson reads first, not the one
    // that stands first in the input.
    std::optional<std::pair<QString, QString>> first;
    void note(const char* key, const char* expected) {
        if (!first) first.emplace(QString::fromUtf8(key), QString::fromUtf8(expected));
    }
};

}  // namespace

QString voiceBotStatusName(VoiceBotStatus status) {
    switch (status) {
    case VoiceBotStatus::Stopped: return QStringLiteral("VoiceBotStatus.stopped");
    case VoiceBotStatus::Starting: return QStringLiteral("VoiceBotStatus.starting");
    case VoiceBotStatus::Running: return QStringLiteral("VoiceBotStatus.running");
    case VoiceBotStatus::Error: return QStringLiteral("VoiceBotStatus.error");
    }
    // Reached only for a value outside the four enumerators. Leaving out a default label lets the
    // compiler warn when a new status has no case.
    return {};
}

// The key is empty when the input as a whole was not an object, so no single setting can be named.
VoiceBotConfigTypeError::VoiceBotConfigTypeError(QString key, const QString& message)
    : std::runtime_error(message.toStdString()), key_(std::move(key)) {}

OllamaAddressError::OllamaAddressError()
    : std::runtime_error("Bitte eine gültige Ollama-Adresse eingeben, z. B. 192.168.1.20:11434.") {}

const QString VoiceBotConfig::kDefaultTtsModel = QStringLiteral("Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice");
// The one entry of the backend's Orpheus catalogue and its voice; the backend
// recognises the model by exactly this id.
const QString VoiceBotConfig::kOrpheusModel = QStringLiteral("canopylabs/3b-de-ft-research_release");
const QString VoiceBotConfig::kOrpheusVoice = QStringLiteral("jana");

// These names must match the branches in secret() and setSecret(). A key added here alone would
// read as empty and its writes would be ignored.
const QStringList& VoiceBotConfig::secretKeys() {
    static const QStringList keys{QStringLiteral("sipPassword"), QStringLiteral("caldavPassword"),
                                  QStringLiteral("outlookClientSecret")};
    return keys;
}

// These texts also serve as fallbacks for loading: fromJson leaves a text field as it is when its
// key is absent or null, so a fresh object keeps the default.
VoiceBotConfig::VoiceBotConfig()
    : ttsPreviewText(QStringLiteral("Guten Tag! Hier ist Ihre Praxisassistenz. Wie kann ich Ihnen helfen?")),
      systemPrompt(defaultSystemPrompt()),
      greetingText(QStringLiteral("Hallo, hier ist die KI Assistenz. Wie kann ich Ihnen helfen?")),
      waitText(QStringLiteral("Moment, ich schaue nach einem passenden Termin für Sie, haben Sie einen Moment Geduld.")),
      thinkText(QStringLiteral("Hmm, lass mich kurz überlegen.")),
      successText(QStringLiteral(
          "In Ordnung, ich habe den Termin für Sie reserviert. Vielen Dank und auf Wiedersehen.")),
      openingHours(openingHoursText(defaultOpeningHours())) {}

// sttLanguage, llmUrl and ttsProvider are computed here. fromJson ignores the first two and uses
// the third only to judge the model, so editing them in saved JSON doesn't change those settings.
// The result includes the values of all secretKeys().
Json VoiceBotConfig::toJson() const {
    Json j = Json::object();
    j["sipHost"] = utf8(sipHost);
    j["sipPort"] = sipPort;
    j["sipTransport"] = utf8(sipTransport);
    j["sipUser"] = utf8(sipUser);
    j["sipPassword"] = utf8(sipPassword);
    j["sipContext"] = utf8(sipContext);
    j["sttLanguage"] = utf8(sttLanguage());
    j["llmUrl"] = utf8(llmUrl());
    j["llmModel"] = utf8(llmModel);
    j["llmTemperature"] = llmTemperature;
    j["ttsModel"] = utf8(ttsModel);
    j["ttsModelPaths"] = ttsModelPaths;
    j["ttsSpeaker"] = utf8(ttsSpeaker);
    j["ttsSpeed"] = ttsSpeed;
    j["ttsProvider"] = utf8(ttsProviderFor(ttsModel));
    j["ttsPreviewText"] = utf8(ttsPreviewText);
    j["streamReplies"] = streamReplies;
    j["speechThreshold"] = speechThreshold;
    j["endOfSpeechSeconds"] = endOfSpeechSeconds;
    j["allowBargeIn"] = allowBargeIn;
    j["bargeInThreshold"] = bargeInThreshold;
    j["bargeInMinMs"] = bargeInMinMs;
    j["systemPrompt"] = utf8(systemPrompt);
    j["systemPromptRevision"] = systemPromptRevision;
    j["greetingText"] = utf8(greetingText);
    j["waitText"] = utf8(waitText);
    j["thinkText"] = utf8(thinkText);
    j["successText"] = utf8(successText);
    j["appointmentDbPath"] = utf8(appointmentDbPath);
    j["appointmentBackupPath"] = utf8(appointmentBackupPath);
    j["slotDurationMinutes"] = slotDurationMinutes;
    j["openingHours"] = utf8(openingHours);
    j["enableCaldav"] = enableCaldav;
    j["calendarProvider"] = utf8(calendarProvider);
    j["caldavUrl"] = utf8(caldavUrl);
    j["caldavUser"] = utf8(caldavUser);
    j["caldavPassword"] = utf8(caldavPassword);
    j["caldavCalendarName"] = utf8(caldavCalendarName);
    j["caldavSyncIntervalMinutes"] = caldavSyncIntervalMinutes;
    j["outlookClientId"] = utf8(outlookClientId);
    j["outlookTenantId"] = utf8(outlookTenantId);
    j["outlookClientSecret"] = utf8(outlookClientSecret);
    j["advancedDebugging"] = advancedDebugging;
    return j;
}

// Changes the object in place. A non-object throws before anything is touched, but a type fault
// throws only after all other keys have been applied, so a caller that catches the error holds a
// partly updated configuration. What an absent key does depends on the reader: some keep the
// current value, others reset it.
void VoiceBotConfig::fromJson(const Json& json) {
    if (!json.is_object()) throw VoiceBotConfigTypeError(QString(), QStringLiteral("Die Konfiguration ist kein JSON-Objekt."));
    TypeFaults faults;

    // Values of other types are accepted in their text form; absent and null keep the current
    // value.
    const auto text = [&](const char* key, QString& field) {
        const Json* v = member(json, key);
        if (v && !v->is_null()) field = textForm(*v);
    };
    // Takes numbers and numeric text alike, so "5061" works as a port. A value that doesn't parse
    // is no fault and leaves the field alone.
    const auto integer = [&](const char* key, int& field) {
        const Json* v = member(json, key);
        if (!v) return;
        if (const auto parsed = parsedInt(*v)) field = *parsed;
    };
    // Strictly typed keys: null counts as absent, any other wrong type is a fault.
    const auto strictNumber = [&](const char* key, double& field, std::optional<double> absent) {
        // With a fallback given, absent or null resets the field to it; with nullopt the current
        // value stays. endOfSpeechSeconds uses the first form, llmTemperature the second.
        const Json* v = member(json, key);
        if (!v || v->is_null()) {
            if (absent) field = *absent;
        } else if (v->is_number()) {
            field = v->get<double>();
        } else {
            faults.note(key, "eine Zahl");
        }
    };
    // Neither 400.0 nor "400" is accepted, since the first is a floating-point number in JSON and
    // the second a string. Both are noted as faults and leave the field unchanged.
    const auto strictInt = [&](const char* key, int& field, int absent) {
        const Json* v = member(json, key);
        if (!v || v->is_null()) {
            field = absent;
        } else if (v->is_number_integer() && v->get<long long>() >= std::numeric_limits<int>::min() &&
                   v->get<long long>() <= std::numeric_limits<int>::max()) {
            field = v->get<int>();
        } else {
            faults.note(key, "eine ganze Zahl");
        }
    };
    // Absent or null means true here, whatever the field held before; flag() below falls back to
    // false instead.
    const auto strictBool = [&](const char* key, bool& field) {
        const Json* v = member(json, key);
        if (!v || v->is_null()) field = true;
        else if (v->is_boolean()) field = v->get<bool>();
        else faults.note(key, "ein Wahrheitswert");
    };
    // Never reports a fault. The number 260.9 becomes 260 and the text "300" becomes 300, while
    // "300.5", true or an absent key give the fallback.
    const auto loose = [&](const char* key, int& field, int fallback) {
        const Json* v = member(json, key);
        if (v && v->is_number()) field = truncatedToInt(v->get<double>());
        else if (const auto parsed = v && v->is_string() ? parsedInt(*v) : std::nullopt) field = *parsed;
        else field = fallback;
    };
    // Only a real JSON true switches the field on; the text "true", the number 1 and an absent key
    // all switch it off.
    const auto flag = [&](const char* key, bool& field) {
        const Json* v = member(json, key);
        field = v && v->is_boolean() && v->get<bool>();
    };

    text("sipHost", sipHost);
    integer("sipPort", sipPort);
    text("sipTransport", sipTransport);
    text("sipUser", sipUser);
    text("sipPassword", sipPassword);
    text("sipContext", sipContext);
    text("llmModel", llmModel);
    strictNumber("llmTemperature", llmTemperature, std::nullopt);
    text("ttsModel", ttsModel);
    if (const Json* v = member(json, "ttsModelPaths"); v && v->is_object()) {
        // Built apart and then swapped in, so the loaded map replaces the old one whole instead of
        // merging with it. Entries that aren't strings are left out.
        Json paths = Json::object();
        for (auto it = v->begin(); it != v->end(); ++it) {
            if (it.value().is_string()) paths[it.key()] = utf8(trimmed(textForm(it.value())));
        }
        ttsModelPaths = std::move(paths);
    }
    text("ttsSpeaker", ttsSpeaker);
    if (const Json* v = member(json, "ttsSpeed"); v && v->is_number()) {
        const double speed = v->get<double>();
        // A speed of 2.0 is stored as 1.5 and 0.2 as 0.5. Anything that isn't a number keeps the
        // current speed without a fault.
        if (std::isfinite(speed)) ttsSpeed = std::clamp(speed, 0.5, 1.5);
    }
    {
        // An engine the app no longer offers, or one that was dropped, falls
        // back to the default model with a voice it has.
        const Json* v = member(json, "ttsProvider");
        // An absent provider passes as a known one, so JSON without this key keeps its model. The
        // check must follow the reading of ttsModel and ttsSpeaker, because it overwrites both.
        const QString provider = v ? textForm(*v) : QStringLiteral("qwen");
        if ((provider != QLatin1String("qwen") && provider != QLatin1String("orpheus")) ||
            ttsModel.toLower().contains(QLatin1String("voxtral"))) {
            ttsModel = kDefaultTtsModel;
            ttsSpeaker = QStringLiteral("serena");
        }
    }
    if (const Json* v = member(json, "ttsPreviewText"); v && !v->is_null()) {
        // Unlike the keys read with text(), a number or boolean is a fault here and isn't
        // converted.
        if (v->is_string()) ttsPreviewText = textForm(*v);
        else faults.note("ttsPreviewText", "ein Text");
    }
    strictBool("streamReplies", streamReplies);
    strictInt("speechThreshold", speechThreshold, 400);
    strictNumber("endOfSpeechSeconds", endOfSpeechSeconds, 1.0);
    strictBool("allowBargeIn", allowBargeIn);
    loose("bargeInThreshold", bargeInThreshold, 1000);
    loose("bargeInMinMs", bargeInMinMs, 260);
    {
        const Json* p = member(json, "systemPrompt");
        const QString prompt = p ? textForm(*p) : QString();
        // A local copy, because the stored revision decides how the prompt is treated, while the
        // field itself ends at 2 in every case. An absent revision counts as 1.
        int revision = systemPromptRevision;
        strictInt("systemPromptRevision", revision, 1);
        const QString bare = trimmed(prompt);
        // A blank prompt, or the untouched first default, carries no wording of the user's own and
        // is replaced by the current default, whatever the revision says.
        if (bare.isEmpty() || bare == trimmed(revisionOneSystemPrompt())) {
            systemPrompt = defaultSystemPrompt();
        } else if (revision > 1) {
            systemPrompt = prompt;
        } else {
            // A customised prompt of revision 1 keeps its wording and gains the supplement. "Be
            // brief." followed by a newline becomes "Be brief." plus the supplement; only trailing
            // white space is lost.
            QString kept = prompt;
            while (!kept.isEmpty() && kept.back().isSpace()) kept.chop(1);
            systemPrompt = kept + systemPromptSupplement();
        }
        // Marks the prompt as upgraded. Without this, saving and loading again would append the
        // supplement a second time.
        systemPromptRevision = 2;
    }
    text("greetingText", greetingText);
    text("waitText", waitText);
    text("thinkText", thinkText);
    text("successText", successText);
    text("appointmentDbPath", appointmentDbPath);
    text("appointmentBackupPath", appointmentBackupPath);
    integer("slotDurationMinutes", slotDurationMinutes);
    if (const Json* v = member(json, "openingHours")) {
        // An object is stored as its JSON text, since the field is a string. Text isn't checked
        // here; openingHoursMap deals with content it can't parse.
        if (v->is_object()) openingHours = QString::fromStdString(v->dump());
        else if (v->is_string() && !trimmed(textForm(*v)).isEmpty()) openingHours = trimmed(textForm(*v));
    }
    flag("enableCaldav", enableCaldav);
    text("calendarProvider", calendarProvider);
    text("caldavUrl", caldavUrl);
    text("caldavUser", caldavUser);
    text("caldavPassword", caldavPassword);
    text("caldavCalendarName", caldavCalendarName);
    integer("caldavSyncIntervalMinutes", caldavSyncIntervalMinutes);
    text("outlookClientId", outlookClientId);
    text("outlookTenantId", outlookTenantId);
    text("outlookClientSecret", outlookClientSecret);
    flag("advancedDebugging", advancedDebugging);

    if (faults.first) {
        throw VoiceBotConfigTypeError(faults.first->first, QStringLiteral("Ungültiger Wert für \"%1\": %2 erwartet.")
                                                               .arg(faults.first->first, faults.first->second));
    }
}

QString VoiceBotConfig::sttLanguage() const {
    // Read anew at each call, so a changed setting shows up in the next toJson without reloading
    // this object.
    const QString language = json_values::trimmedText(SettingsManager::instance().settings(), "whisper_language");
    return language.isEmpty() ? QStringLiteral("de") : language;
}

QString VoiceBotConfig::llmUrl() const {
    const QString host = SettingsManager::instance().ollamaHost();
    try {
        // An address that can't be normalised is passed on as typed, which keeps toJson from
        // throwing over a bad setting.
        return normalizeOllamaUrl(host);
    } catch (const OllamaAddressError&) {
        return host;
    }
}

OpeningHours VoiceBotConfig::defaultOpeningHours() {
    const QStringList full{QStringLiteral("08:00-12:00"), QStringLiteral("14:00-17:00")};
    const QStringList morning{QStringLiteral("08:00-12:00")};
    // The days form a list of pairs in week order. Saturday and Sunday are present with no ranges,
    // so they are written as empty arrays instead of being missing.
    return {{QStringLiteral("mo"), full},    {QStringLiteral("di"), full}, {QStringLiteral("mi"), morning},
            {QStringLiteral("do"), full},    {QStringLiteral("fr"), morning}, {QStringLiteral("sa"), {}},
            {QStringLiteral("so"), {}}};
}

QString VoiceBotConfig::openingHoursText(const OpeningHours& hours) {
    Json j = Json::object();
    for (const auto& [day, ranges] : hours) {
        Json list = Json::array();
        for (const QString& r : ranges) list.push_back(utf8(r));
        j[utf8(day)] = std::move(list);
    }
    return QString::fromStdString(j.dump());
}

OpeningHours VoiceBotConfig::openingHoursMap() const {
    const std::string text = utf8(openingHours);
    const Json parsed = orvane::common::parse_json_or_discarded<Json>(text);
    // Only text that isn't a JSON object yields the defaults. An empty object gives an empty list,
    // and a day whose value isn't an array is skipped. The form of a range such as "08:00-12:00"
    // isn't checked.
    if (!parsed.is_object()) return defaultOpeningHours();
    OpeningHours out;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        if (!it.value().is_array()) continue;
        QStringList ranges;
        for (const Json& item : it.value()) {
            const QString range = trimmed(textForm(item));
            if (!range.isEmpty()) ranges << range;
        }
        const QString day = trimmed(QString::fromStdString(it.key()).toLower());
        // Day names are compared after lower-casing, so "Mo" and "mo" are one day: the later
        // ranges win, at the position of the earlier entry.
        const auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == day; });
        if (same != out.end()) same->second = ranges;
        else out.emplace_back(day, ranges);
    }
    return out;
}

void VoiceBotConfig::setOpeningHoursMap(const OpeningHours& hours) { openingHours = openingHoursText(hours); }

Json VoiceBotConfig::ttsSettingsJson() const {
    const Json all = toJson();
    Json out = Json::object();
    for (auto it = all.begin(); it != all.end(); ++it) {
        const std::string& key = it.key();
        // Picks by prefix, so a new toJson key starting with "tts" is included automatically
        // unless excluded here as ttsSpeed is.
        if ((key.rfind("tts", 0) == 0 && key != "ttsSpeed") || key == "sttLanguage") out[key] = it.value();
    }
    return out;
}

// An unknown key gives an empty string, which looks the same as a secret that isn't set.
QString VoiceBotConfig::secret(const QString& key) const {
    if (key == QLatin1String("sipPassword")) return sipPassword;
    if (key == QLatin1String("caldavPassword")) return caldavPassword;
    if (key == QLatin1String("outlookClientSecret")) return outlookClientSecret;
    return {};
}

void VoiceBotConfig::setSecret(const QString& key, const QString& value) {
    if (key == QLatin1String("sipPassword")) sipPassword = value;
    else if (key == QLatin1String("caldavPassword")) caldavPassword = value;
    else if (key == QLatin1String("outlookClientSecret")) outlookClientSecret = value;
}

QString VoiceBotConfig::normalizeOllamaUrl(const QString& text) {
    const QString bare = text.trimmed();
    const bool hasScheme = bare.contains(QLatin1String("://"));
    const QString candidate = hasScheme ? bare : QStringLiteral("http://") + bare;
    QUrl url(candidate, QUrl::StrictMode);
    const bool blankInside = std::any_of(bare.begin(), bare.end(), [](QChar c) { return c.isSpace(); });
    const QString scheme = url.scheme().toLower();
    if (bare.isEmpty() || !url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() || blankInside) {
        throw OllamaAddressError();
    }
    // The default port is filled in only when no scheme was typed; an address with its own scheme
    // keeps that scheme's usual port.
    if (url.port() == -1 && !hasScheme) url.setPort(11434);
    // Trailing slashes go so that a path can be appended with a single slash.
    QString out = url.toString(QUrl::FullyEncoded);
    while (out.endsWith(QLatin1Char('/'))) out.chop(1);
    return out;
}

QString VoiceBotConfig::ttsProviderFor(const QString& modelId) {
    // The match is exact and case-sensitive; any other id, even an unknown one, counts as the
    // default provider.
    return modelId == kOrpheusModel ? QStringLiteral("orpheus") : QStringLiteral("qwen");
}

// Each pair is the voice id followed by the name to display. The ids are lower case, matching what
// canonicalSpeaker returns.
std::vector<std::pair<QString, QString>> VoiceBotConfig::speakersFor(const QString& modelId) {
    if (ttsProviderFor(modelId) == QLatin1String("orpheus")) return {{kOrpheusVoice, QStringLiteral("Jana")}};
    return {{QStringLiteral("serena"), QStringLiteral("Serena")},   {QStringLiteral("ryan"), QStringLiteral("Ryan")},
            {QStringLiteral("aiden"), QStringLiteral("Aiden")},     {QStringLiteral("dylan"), QStringLiteral("Dylan")},
            {QStringLiteral("eric"), QStringLiteral("Eric")},       {QStringLiteral("ono_anna"), QStringLiteral("Ono Anna")},
            {QStringLiteral("sohee"), QStringLiteral("Sohee")},     {QStringLiteral("uncle_fu"), QStringLiteral("Uncle Fu")},
            {QStringLiteral("vivian"), QStringLiteral("Vivian")}};
}

// Maps two alias ids to real voices, so " DE_Male_1 " becomes "ryan". Other ids are only trimmed
// and lower-cased, not checked against speakersFor.
QString VoiceBotConfig::canonicalSpeaker(const QString& voiceId) {
    const QString id = voiceId.trimmed().toLower();
    if (id == QLatin1String("de_female_1")) return QStringLiteral("serena");
    if (id == QLatin1String("de_male_1")) return QStringLiteral("ryan");
    return id;
}

TtsPreviewState TtsPreviewState::fromJson(const Json& json) {
    if (!json.is_object()) throw std::invalid_argument("Hörprobe: kein JSON-Objekt");
    const Json* speaker = member(json, "speaker");
    const Json* state = member(json, "state");
    // Both texts are required, so a partial answer throws instead of yielding a half-filled state.
    // An absent or null error leaves the optional empty.
    if (!speaker || !speaker->is_string() || !state || !state->is_string()) {
        throw std::invalid_argument("Hörprobe: \"speaker\" und \"state\" müssen Texte sein");
    }
    TtsPreviewState out{textForm(*speaker), textForm(*state), std::nullopt};
    if (const Json* e = member(json, "error"); e && !e->is_null()) out.error = textForm(*e);
    return out;
}

// Never rejects an answer: missing or wrongly typed entries take their fallback one by one, and a
// non-object gives a default-constructed result.
VoiceBotAudioDebug VoiceBotAudioDebug::fromJson(const Json& json) {
    VoiceBotAudioDebug out;
    if (!json.is_object()) return out;
    const auto number = [&](const char* key) -> std::optional<double> {
        const Json* v = member(json, key);
        return v && v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
    };
    const auto isTrue = [&](const char* key) {
        const Json* v = member(json, key);
        return v && v->is_boolean() && v->get<bool>();
    };
    const auto whole = [&](const char* key, qint64 fallback) {
        const auto v = number(key);
        return v ? static_cast<qint64>(std::trunc(*v)) : fallback;
    };
    if (const Json* v = member(json, "phase"); v && v->is_string()) out.phase = textForm(*v);
    out.phaseSeconds = number("phase_seconds").value_or(0.0);
    out.rtpTracking = isTrue("rtp_tracking");
    out.rtpReceiving = isTrue("rtp_receiving");
    out.rtpPackets = whole("rtp_packets", 0);
    // Stays optional so that "no value reported" remains distinct from an age of 0 seconds; the
    // remaining silence below works alike.
    out.lastPacketAgeSeconds = number("last_packet_age_seconds");
    out.rms = whole("rms", 0);
    // Falls back to 400, the same value fromJson uses for an absent speechThreshold; the two
    // should stay in step.
    out.threshold = whole("threshold", 400);
    out.signal = isTrue("signal");
    out.silenceRemainingSeconds = number("silence_remaining_seconds");
    out.recordedSeconds = number("recorded_seconds").value_or(0.0);
    return out;
}

}  // namespace orvane::app::backend
