/*
 * Maps a recognition language code to the name a speech engine is given, builds the speaking-style
 * sentence around that name, and prints a list of names in Python's notation. The name "Auto" ties
 * the first two steps together: the lookup falls back to it, and the instruction then leaves the
 * language out.
 */
#include "voicebot/tts_voice.h"

#include "orvane/common/unicode_text.h"

#include <array>
#include <utility>

namespace orvane::voicebot {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kLanguages = {{
    {"de", "German"},
    {"en", "English"},
    {"fr", "French"},
    {"es", "Spanish"},
    {"it", "Italian"},
    {"pt", "Portuguese"},
    {"ru", "Russian"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"zh", "Chinese"},
}};

// One text as Python's repr writes it: single quotes unless the text holds
// one and no double quote; backslashes and the chosen quote escaped.
std::string python_text(const std::string& s) {
    // it's is written as "it's"; a text holding both kinds of quote keeps single quotes and gets
    // \' inside.
    const bool use_double = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char quote = use_double ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : s) {
        if (c == '\\' || c == quote) out += '\\';
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

}  // namespace

std::string tts_language_name(std::string_view code) {
    // Folds case and nothing else: "DE" finds German, while " de" and "de-DE" fall through to
    // "Auto".
    const std::string key = orvane::common::py_lower(code);
    for (const auto& [c, name] : kLanguages) {
        if (key == c) return std::string(name);
    }
    return "Auto";
}

std::string tts_instruction(std::string_view language) {
    // Expects a name from tts_language_name, not a code: "de" would give "standard de".
    const std::string phrase = language == "Auto" ? std::string("speech") : "standard " + std::string(language);
    return "Speak in clear, natural " + phrase + " with precise pronunciation, at a calm conversational pace.";
}

std::string python_list_text(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += python_text(names[i]);
    }
    return out + "]";
}

}  // namespace orvane::voicebot
