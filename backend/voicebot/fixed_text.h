#pragma once
#include <cstdio>
#include <string>

namespace orvane::voicebot {

// `value` with `decimals` decimals, as "%.Nf" writes it ("1.50").
inline std::string fixed_text(double value, int decimals = 2) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace orvane::voicebot
