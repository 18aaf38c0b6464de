#pragma once
// The app's model of the voice bot's settings. Its JSON form is both the
// stored voice_bot_config.json (without the address of the language model
// and the three secrets) and the configuration body of the backend's
// voice-bot routes, in the same camelCase keys.
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/shell/app_services.h"

namespace orvane::app::backend {

using Json = nlohmann::ordered_json;

// "VoiceBotStatus.running" and so on.
QString voiceBotStatusName(VoiceBotStatus status);

// A value of the wrong type for one of the strictly typed keys. Reading goes
// on past it; the error names the first such key.
class VoiceBotConfigTypeError : public std::runtime_error {
public:
    VoiceBotConfigTypeError(QString key, const QString& message);
    const QString& key() const { return key_; }

private:
    QString key_;
};

// An address the language-model server cannot have.
class OllamaAddressError : public std::runtime_error {
public:
    OllamaAddressError();
};

// Weekday key ("mo" … "so") to ranges written HH:MM-HH:MM, in week order.
using OpeningHours = std::vector<std::pair<QString, QStringList>>;

class VoiceBotConfig {
public:
    static const QString kDefaultTtsModel;
    static const QString kOrpheusModel;
    static const QString kOrpheusVoice;

    // The three keys that live in the keychain, not in the file.
    static const QStringList& secretKeys();

    VoiceBotConfig();

    // The 43 keys in their documented order.
    Json toJson() const;
    // Updates this object in place. Throws VoiceBotConfigTypeError after
    // reading every key when a strictly typed key had the wrong type.
    void fromJson(const Json& json);

    // The app setting "whisper_language", trimmed; "de" when empty.
    QString sttLanguage() const;
    // The app's language-model host, normalised; the host text unchanged when it is no valid address.
    QString llmUrl() const;

    OpeningHours openingHoursMap() const;
    void setOpeningHoursMap(const OpeningHours& hours);

    // The TTS part of the configuration: every "tts…" key but "ttsSpeed", and "sttLanguage".
    Json ttsSettingsJson() const;

    // A secret by its key ("sipPassword", "caldavPassword", "outlookClientSecret").
    QString secret(const QString& key) const;
    void setSecret(const QString& key, const QString& value);

    static QString normalizeOllamaUrl(const QString& text);
    static QString ttsProviderFor(const QString& modelId);
    // Voice id to display name, in display order.
    static std::vector<std::pair<QString, QString>> speakersFor(const QString& modelId);
    static QString canonicalSpeaker(const QString& voiceId);
    static OpeningHours defaultOpeningHours();
    static QString openingHoursText(const OpeningHours& hours);

    QString sipHost = QStringLiteral("127.0.0.1");
    int sipPort = 5060;
    QString sipTransport = QStringLiteral("UDP");
    QString sipUser = QStringLiteral("ki_bot");
    QString sipPassword;
    QString sipContext = QStringLiteral("from-internal");
    QString llmModel = QStringLiteral("qwen2.5:7b");
    double llmTemperature = 0.2;
    QString ttsModel = kDefaultTtsModel;
    Json ttsModelPaths = Json::object();  // model id to local folder, in insertion order
    QString ttsSpeaker = QStringLiteral("de_female_1");
    double ttsSpeed = 1.0;
    QString ttsPreviewText;
    bool streamReplies = true;
    int speechThreshold = 400;
    double endOfSpeechSeconds = 1.0;
    bool allowBargeIn = true;
    int bargeInThreshold = 1000;
    int bargeInMinMs = 260;
    QString systemPrompt;
    int systemPromptRevision = 2;
    QString greetingText;
    QString waitText;
    QString thinkText;
    QString successText;
    QString appointmentDbPath;
    QString appointmentBackupPath;
    int slotDurationMinutes = 15;
    QString openingHours;
    bool enableCaldav = false;
    QString calendarProvider = QStringLiteral("caldav");
    QString caldavUrl;
    QString caldavUser;
    QString caldavPassword;
    QString caldavCalendarName;
    int caldavSyncIntervalMinutes = 15;
    QString outlookClientId;
    QString outlookTenantId = QStringLiteral("common");
    QString outlookClientSecret;
    bool advancedDebugging = false;
};

// One voice preview as the backend reports it.
struct TtsPreviewState {
    QString speaker;
    QString state;  // "ready" marks a finished preview
    std::optional<QString> error;

    // Throws std::invalid_argument when "speaker" or "state" is no text.
    static TtsPreviewState fromJson(const Json& json);
    bool operator==(const TtsPreviewState&) const = default;
};

// Live audio diagnostics of the running call.
struct VoiceBotAudioDebug {
    QString phase = QStringLiteral("idle");
    double phaseSeconds = 0.0;
    bool rtpTracking = false;
    bool rtpReceiving = false;
    qint64 rtpPackets = 0;
    std::optional<double> lastPacketAgeSeconds;
    qint64 rms = 0;
    qint64 threshold = 400;
    bool signal = false;
    std::optional<double> silenceRemainingSeconds;
    double recordedSeconds = 0.0;

    // Missing keys take the values above; a non-object gives them all.
    static VoiceBotAudioDebug fromJson(const Json& json);
    bool operator==(const VoiceBotAudioDebug&) const = default;
};

}  // namespace orvane::app::backend
