/*
 * Supplies the weekly default opening hours and lets the voice bot's configuration be copied and
 * written as JSON through its TTS base type. The hours initialise a field of the struct, which
 * model_dump then writes out with the others.
 */
#include "voicebot/voicebot_config.h"

namespace orvane::voicebot {

nlohmann::ordered_json default_opening_hours() {
    // No element is itself a pair, so the braces build a JSON array of strings and not an object.
    const nlohmann::ordered_json full = {"08:00-12:00", "14:00-17:00"};
    const nlohmann::ordered_json morning = {"08:00-12:00"};
    // An ordered object keeps insertion order, so the days are written Monday to Sunday.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["mo"] = full;
    out["di"] = full;
    out["mi"] = morning;
    out["do"] = full;
    out["fr"] = morning;
    // Closed days keep their key with an empty list.
    out["sa"] = nlohmann::ordered_json::array();
    out["so"] = nlohmann::ordered_json::array();
    return out;
}

// Copies the whole derived object, so code holding only a TtsSettings does not lose the voice
// bot's fields.
std::unique_ptr<tts::frontend::TtsSettings> VoiceBotConfigModel::clone() const {
    return std::make_unique<VoiceBotConfigModel>(*this);
}

// The fields are listed by hand: a new member of the struct stays out of the JSON until it gets a
// line here.
nlohmann::ordered_json VoiceBotConfigModel::model_dump() const {
    nlohmann::ordered_json out = TtsSettings::model_dump();
    out["sipHost"] = sipHost;
    out["sipPort"] = sipPort;
    out["sipTransport"] = sipTransport;
    out["sipUser"] = sipUser;
    out["sipPassword"] = sipPassword;
    out["sipContext"] = sipContext;
    out["llmUrl"] = llmUrl;
    out["llmModel"] = llmModel;
    out["llmTemperature"] = llmTemperature;
    out["ttsSpeed"] = ttsSpeed;
    out["streamReplies"] = streamReplies;
    out["speechThreshold"] = speechThreshold;
    out["endOfSpeechSeconds"] = endOfSpeechSeconds;
    out["allowBargeIn"] = allowBargeIn;
    out["bargeInThreshold"] = bargeInThreshold;
    out["bargeInMinMs"] = bargeInMinMs;
    out["systemPrompt"] = systemPrompt;
    out["greetingText"] = greetingText;
    out["waitText"] = waitText;
    out["thinkText"] = thinkText;
    out["successText"] = successText;
    out["appointmentDbPath"] = appointmentDbPath;
    out["appointmentBackupPath"] = appointmentBackupPath;
    out["slotDurationMinutes"] = slotDurationMinutes;
    out["openingHours"] = openingHours;
    out["enableCaldav"] = enableCaldav;
    out["calendarProvider"] = calendarProvider;
    out["caldavUrl"] = caldavUrl;
    out["caldavUser"] = caldavUser;
    out["caldavPassword"] = caldavPassword;
    out["caldavCalendarName"] = caldavCalendarName;
    out["caldavSyncIntervalMinutes"] = caldavSyncIntervalMinutes;
    out["outlookClientId"] = outlookClientId;
    out["outlookTenantId"] = outlookTenantId;
    out["outlookClientSecret"] = outlookClientSecret;
    out["advancedDebugging"] = advancedDebugging;
    return out;
}

}  // namespace orvane::voicebot
