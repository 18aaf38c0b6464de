#include "orvane/common/json_limits.h"

namespace orvane::common {

JsonTooDeep::JsonTooDeep(std::size_t limit)
    : std::invalid_argument("JSON nested deeper than " + std::to_string(limit) + " levels") {}

bool json_nested_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                // Unbalanced closers are the parser's to refuse.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace orvane::common
