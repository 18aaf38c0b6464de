#pragma once
// The fixed catalogue of TTS models, voices and providers. The provider is
// never chosen freely: it always follows from the model id.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tts/orpheus/orpheus_codes.h"

namespace orvane::tts::frontend {

// Qwen3-TTS CustomVoice models; the first is the default model.
inline constexpr std::array<std::string_view, 2> QWEN_MODELS = {
    "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice",
    "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice",
};
inline constexpr std::array<std::string_view, 9> QWEN_VOICES = {
    "serena", "ryan", "aiden", "dylan", "eric", "ono_anna", "sohee", "uncle_fu", "vivian",
};
// The German Orpheus model the Orpheus engine loads.
inline constexpr std::array<std::string_view, 1> ORPHEUS_MODELS = {"canopylabs/3b-de-ft-research_release"};
// Its single voice is tts::orpheus::ORPHEUS_VOICES (kept with the engine).
using tts::orpheus::ORPHEUS_VOICES;
// Every model the system offers and may download, in the order of the lists.
inline constexpr std::array<std::string_view, 3> TTS_MODELS = {QWEN_MODELS[0], QWEN_MODELS[1], ORPHEUS_MODELS[0]};
inline constexpr std::array<std::string_view, 2> TTS_PROVIDERS = {"qwen", "orpheus"};

inline constexpr std::string_view PREVIEW_TEXT = "Guten Tag! Hier ist Ihre Praxisassistenz. Wie kann ich Ihnen helfen?";

// "orpheus" for an Orpheus model id, "qwen" for anything else (unknown ids
// and folder paths included).
std::string provider_for(std::string_view model);

// The speaker id to give the engine: the Orpheus voice for an Orpheus model;
// otherwise `speaker` stripped and lower-cased, the legacy ids "de_female_1"
// and "de_male_1" becoming "serena" and "ryan". Not checked against the
// engine's voices here. An absent speaker gives the empty text.
std::string canonical_speaker(std::string_view model, const std::optional<std::string>& speaker);

}  // namespace orvane::tts::frontend
