#include "orvane/common/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

#include "utf8_decode.h"

namespace orvane::common {
namespace {

using detail::decode_utf8;
using detail::Decoded;

// str.isspace(): bidirectional class WS, B or S, or general category Zs.
bool is_python_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Dart's String.trim() set: Unicode White_Space plus the byte-order mark,
// without the information separators U+001C..U+001F.
bool is_dart_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

struct Unit {
    std::size_t offset;
    Decoded d;
};

std::vector<Unit> decode_all(std::string_view text) {
    std::vector<Unit> units;
    units.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_utf8(text, pos);
        units.push_back({pos, d});
        pos += d.size;
    }
    return units;
}

template <class IsSpace>
std::string strip_with(std::string_view text, IsSpace is_space) {
    const std::vector<Unit> units = decode_all(text);
    std::size_t first = 0;
    std::size_t last = units.size();
    while (first < last && units[first].d.valid && is_space(units[first].d.cp)) ++first;
    while (last > first && units[last - 1].d.valid && is_space(units[last - 1].d.cp)) --last;
    if (first == last) return {};
    const std::size_t begin = units[first].offset;
    const std::size_t end = units[last - 1].offset + units[last - 1].d.size;
    return std::string(text.substr(begin, end - begin));
}

// Invalid sequences stand for U+FFFD, which is neither cased nor ignorable.
bool is_cased(const Decoded& d) { return d.valid && u_hasBinaryProperty(static_cast<UChar32>(d.cp), UCHAR_CASED); }
bool is_case_ignorable(const Decoded& d) {
    return d.valid && u_hasBinaryProperty(static_cast<UChar32>(d.cp), UCHAR_CASE_IGNORABLE);
}

// Final_Sigma exactly as CPython tests it: a cased letter before (skipping
// case-ignorables), and no cased letter after (skipping case-ignorables).
bool is_final_sigma(const std::vector<Unit>& units, std::size_t i) {
    std::size_t j = i;
    while (j > 0 && is_case_ignorable(units[j - 1].d)) --j;
    if (j == 0 || !is_cased(units[j - 1].d)) return false;
    std::size_t k = i + 1;
    while (k < units.size() && is_case_ignorable(units[k].d)) ++k;
    return k == units.size() || !is_cased(units[k].d);
}

// Full (SpecialCasing) lower-case mapping of one code point, locale neutral.
void append_full_lower(std::string& out, char32_t cp) {
    UChar src[2];
    int32_t src_len = 0;
    UBool error = false;
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(cp), error);
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
    if (U_FAILURE(status) || error) {
        detail::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
        return;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(dst, i, n, c);
        detail::append_utf8(out, static_cast<char32_t>(c));
    }
}

}  // namespace

std::string py_strip(std::string_view text) { return strip_with(text, is_python_space); }

std::string dart_trim(std::string_view text) { return strip_with(text, is_dart_space); }

std::string py_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::vector<Unit> units = decode_all(text);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Decoded& d = units[i].d;
        if (!d.valid) {
            out.append(text.substr(units[i].offset, d.size));
        } else if (d.cp < 0x80) {
            out += static_cast<char>(d.cp >= 'A' && d.cp <= 'Z' ? d.cp + 32 : d.cp);
        } else if (d.cp == 0x03A3) {
            detail::append_utf8(out, is_final_sigma(units, i) ? 0x03C2 : 0x03C3);
        } else {
            append_full_lower(out, d.cp);
        }
    }
    return out;
}

std::string dart_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_utf8(text, pos);
        if (!d.valid) {
            out.append(text.substr(pos, d.size));
        } else {
            detail::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
        }
        pos += d.size;
    }
    return out;
}

std::size_t codepoint_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode_utf8(text, pos).size;
    return n;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_utf8(text, pos);
        n += d.cp >= 0x10000 ? 2 : 1;
        pos += d.size;
    }
    return n;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_utf8(text, pos);
        if (!d.valid) return false;
        pos += d.size;
    }
    return true;
}

std::string utf8_replace_invalid(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_utf8(bytes, pos);
        if (d.valid) out.append(bytes.substr(pos, d.size));
        else detail::append_utf8(out, detail::kReplacement);
        pos += d.size;
    }
    return out;
}

std::string utf8_drop_invalid(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_utf8(bytes, pos);
        if (d.valid) out.append(bytes.substr(pos, d.size));
        pos += d.size;
    }
    return out;
}

std::size_t py_space_prefix(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decode_utf8(text, pos);
        if (!d.valid || !is_python_space(d.cp)) break;
        pos += d.size;
    }
    return pos;
}

std::vector<std::string> py_split(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_utf8(text, pos);
        if (d.valid && is_python_space(d.cp)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(pos, d.size));
        }
        pos += d.size;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::string codepoint_prefix(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < n; ++count) pos += decode_utf8(text, pos).size;
    return std::string(text.substr(0, pos));
}

}  // namespace orvane::common
