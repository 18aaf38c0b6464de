#include "server/json_body.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace hubrin {
namespace {

void require_finite(const Json& value) {
    if (value.is_number_float()) {
        if (!std::isfinite(value.get<double>())) {
            throw std::domain_error("Out of range float values are not JSON compliant");
        }
    } else if (value.is_structured()) {
        for (const auto& item : value) require_finite(item);
    }
}

bool is_blank(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes one well-formed UTF-8 sequence starting at `pos`; invalid bytes are
// never blanks, so they end the stripping there.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
    std::size_t len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else return std::nullopt;
    if (pos + len > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    return std::pair{cp, len};
}

}  // namespace

std::string json_response_body(const Json& value) {
    require_finite(value);
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string strip_blanks(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto d = decode_at(text, begin);
        if (!d || !is_blank(d->first)) break;
        begin += d->second;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        auto d = decode_at(text, start);
        if (!d || start + d->second != end || !is_blank(d->first)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace hubrin
