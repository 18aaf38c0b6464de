/*
 * Maps an exception to its kind name by testing its dynamic type in a fixed order, where the first
 * match decides.
 */
#include "voicebot/failure_kinds.h"

#include "voicebot/request_records.h"

#include "tts/frontend/tts_settings.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

namespace orvane::voicebot::failure_kind {

std::string of(const std::exception& error) {
    if (auto* named_error = dynamic_cast<const speech_server::NamedError*>(&error)) return named_error->kind();
    if (dynamic_cast<const RecordValidationError*>(&error) || dynamic_cast<const tts::frontend::SettingsValidationError*>(&error)) {
        return kValidation;
    }
    if (dynamic_cast<const nlohmann::json::parse_error*>(&error)) return kJsonDecode;
    if (auto* system = dynamic_cast<const std::system_error*>(&error)) {
        // Comparing with std::errc goes by portable condition, so an equivalent code of the system
        // category counts as a missing file too.
        return system->code() == std::errc::no_such_file_or_directory ? kFileNotFound : kOs;
    }
    return speech_server::error_kind_name(error);
}

std::string text_of(const std::exception& error) { return of(error) + ": " + error.what(); }

}  // namespace orvane::voicebot::failure_kind
