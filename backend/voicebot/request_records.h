#pragma once
// Reading the voice bot's request bodies: the configuration record and the
// four other records of its routes. One table of keys drives the reading of
// the configuration, so defaults, types and bounds live in one place. Bad
// input is refused as a whole with one issue per offending key; nothing is
// clamped.
#include "voicebot/voicebot_config.h"

#include "speech_server/http.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::voicebot {

// Where in the body an issue lies (empty: the body as a whole; nested keys
// in order) and the reason.
struct RecordIssue {
    std::vector<std::string> loc;
    std::string msg;
    bool operator==(const RecordIssue&) const = default;
};

class RecordValidationError : public std::invalid_argument {
public:
    explicit RecordValidationError(std::vector<RecordIssue> issues);
    const std::vector<RecordIssue>& issues() const { return issues_; }

private:
    std::vector<RecordIssue> issues_;
};

struct DownloadRequest : tts::frontend::TtsSettings {
    std::string modelId;
};

struct VoicePreviewRequest {
    std::string modelId;
    std::string speaker;
    std::string language = "de";
    std::shared_ptr<const VoiceBotConfigModel> config;  // null: the manager's current one
};

struct SynthesizeRequest {
    std::string text;
    std::shared_ptr<const VoiceBotConfigModel> config;  // null: the manager's current one
};

struct CaldavTestRequest {
    std::string caldavUrl;
    std::string caldavUser;
    std::string caldavPassword;
    std::optional<std::string> caldavCalendarName = std::string();  // empty optional: sent as null
    // The calendar to test as the caller shows it; each one absent: the
    // running configuration's value.
    std::optional<std::string> calendarProvider;
    std::optional<std::string> outlookClientId;
    std::optional<std::string> outlookTenantId;
    std::optional<std::string> outlookClientSecret;
};

// Each reader normalises the provider first (where the record has TTS
// settings), takes defaults for absent keys, drops undeclared keys and
// throws RecordValidationError.
VoiceBotConfigModel read_voice_bot_config(const nlohmann::ordered_json& data);
DownloadRequest read_download_request(const nlohmann::ordered_json& data);
VoicePreviewRequest read_voice_preview_request(const nlohmann::ordered_json& data);
SynthesizeRequest read_synthesize_request(const nlohmann::ordered_json& data);
CaldavTestRequest read_caldav_test_request(const nlohmann::ordered_json& data);
tts::frontend::TtsSettings read_tts_settings(const nlohmann::ordered_json& data);

// The body of a request as a JSON object; a missing, unreadable or
// non-object body is an issue of the body as a whole.
nlohmann::ordered_json body_object(const speech_server::Request& request);
// The query value `retry` as a truth value (absent: false).
bool read_retry_query(const speech_server::Request& request);

// 422 {"detail": [{"loc": ["body", key], "msg": reason}, …]}; the query's
// issues are located under "query".
speech_server::Response validation_response(const RecordValidationError& error, const char* where = "body");

}  // namespace orvane::voicebot
