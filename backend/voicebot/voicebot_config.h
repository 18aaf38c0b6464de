#pragma once
// The voice bot's configuration: the TTS settings plus the SIP account, the
// language model, speech detection, the dialog's texts, the appointment
// calendar and its sync. Defaults and accepted ranges are those the app's
// copy of the configuration uses; request_records.h reads and validates it
// from JSON.
#include "tts/frontend/tts_settings.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace orvane::voicebot {

// Accepted ranges of the numeric settings.
struct ConfigRange {
    double min;
    double max;
};
inline constexpr ConfigRange kTtsSpeedRange{0.5, 1.5};
inline constexpr ConfigRange kThresholdRange{1, 32767};  // speechThreshold, bargeInThreshold
inline constexpr ConfigRange kEndOfSpeechRange{0.3, 5.0};
inline constexpr ConfigRange kBargeInMinMsRange{80, 2000};

// The default opening hours: weekday key -> list of "HH:MM-HH:MM".
nlohmann::ordered_json default_opening_hours();

struct VoiceBotConfigModel : tts::frontend::TtsSettings {
    std::string sipHost = "127.0.0.1";
    long sipPort = 5060;
    std::string sipTransport = "UDP";  // carried for the app only
    std::string sipUser = "ki_bot";
    std::string sipPassword;
    std::string sipContext = "from-internal";  // carried for the app only
    std::string llmUrl = "http://127.0.0.1:11434";
    std::string llmModel = "qwen2.5:7b";
    double llmTemperature = 0.2;
    double ttsSpeed = 1.0;
    bool streamReplies = true;
    long speechThreshold = 400;
    double endOfSpeechSeconds = 1.0;
    bool allowBargeIn = true;
    long bargeInThreshold = 1000;
    long bargeInMinMs = 260;
    std::string systemPrompt;
    std::string greetingText;
    std::string waitText;
    std::string thinkText;
    std::string successText;
    std::string appointmentDbPath;
    std::string appointmentBackupPath;
    long slotDurationMinutes = 15;
    nlohmann::ordered_json openingHours = default_opening_hours();
    bool enableCaldav = false;
    std::string calendarProvider = "caldav";
    std::string caldavUrl;
    std::string caldavUser;
    std::string caldavPassword;
    std::string caldavCalendarName;
    long caldavSyncIntervalMinutes = 15;
    std::string outlookClientId;
    std::string outlookTenantId = "common";
    std::string outlookClientSecret;
    bool advancedDebugging = false;  // carried for the app only

    std::unique_ptr<tts::frontend::TtsSettings> clone() const override;
    // The TTS fields, then the voice bot's own, by their JSON keys.
    nlohmann::ordered_json model_dump() const override;
};

}  // namespace orvane::voicebot
