#pragma once
#include <string_view>

namespace orvane::voicebot {

// Names the calling thread for ps, top and debuggers. The kernel keeps the
// first 15 bytes of the name.
void name_current_thread(std::string_view name);

}  // namespace orvane::voicebot
