#include "orvane/common/type_name.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <utility>

namespace orvane::common {
namespace {

// Longest first: a namespace nested in another is matched before it.
constexpr std::pair<std::string_view, std::string_view> kTextNames[] = {
    {"orvane::dialog::conversation::", "parvey::"},
    {"orvane::dialog::transcription::", "snippor::"},
    {"orvane::dialog::threads::", "dialog::"},
    {"orvane::bootstrap::installer::", "primvel::"},
    {"orvane::tts::frontend::", "brisel::"},
    {"orvane::tts::shaping::", "floment::"},
    {"orvane::tts::orpheus::", "lyrand::"},
    {"orvane::tts::neural::", "neural::"},
    {"orvane::tts::qwen::", "sprell::"},
    {"orvane::speech_server::", "hubrin::"},
    {"orvane::telephony::", "rillet::"},
    {"orvane::voicebot::", "parlon::"},
    {"orvane::calendar::", "almerin::"},
    {"orvane::bootstrap::", "basion::"},
};

}  // namespace

std::string names_in_texts(std::string_view demangled) {
    std::string out;
    out.reserve(demangled.size());
    size_t i = 0;
    while (i < demangled.size()) {
        bool replaced = false;
        // Only at the start of a qualified name, not inside another word.
        const bool at_name = i == 0 || !(std::isalnum(static_cast<unsigned char>(demangled[i - 1])) ||
                                         demangled[i - 1] == '_' || demangled[i - 1] == ':');
        if (at_name) {
            for (const auto& [now, then] : kTextNames) {
                if (demangled.substr(i, now.size()) == now) {
                    out += then;
                    i += now.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += demangled[i++];
    }
    return out;
}

std::string type_name_in_texts(const std::type_info& type) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                      std::free);
    return status == 0 && name ? names_in_texts(name.get()) : std::string(type.name());
}

}  // namespace orvane::common
