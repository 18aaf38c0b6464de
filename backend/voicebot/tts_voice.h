#pragma once
// The language name and speaking-style instruction every synthesis hands
// its engine, and the text that lists an engine's voices in an error.
#include <string>
#include <string_view>
#include <vector>

namespace orvane::voicebot {

// The engine's name for a recognition language code, looked up lower-cased
// and untrimmed: "de" -> "German", ... ; any other code "Auto".
std::string tts_language_name(std::string_view code);

// "Speak in clear, natural standard <language> with precise pronunciation,
// at a calm conversational pace.", with "speech" in place of "standard
// <language>" for "Auto". Never empty.
std::string tts_instruction(std::string_view language);

// ['a', 'b'] as Python writes a list of texts.
std::string python_list_text(const std::vector<std::string>& names);

}  // namespace orvane::voicebot
