#pragma once
// Parsing JSON that comes from outside the process (request bodies, model
// configuration, tokenizer files). The library parses iteratively, but copying,
// comparing or writing a document recurses once per level, so a document nested
// a hundred thousand levels deep would exhaust the stack of whoever touches it
// next. Such documents are refused at the parse; no record here nests deeper
// than a handful of levels.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::common {

inline constexpr std::size_t kJsonMaxDepth = 64;

// A document nested deeper than the limit.
class JsonTooDeep : public std::invalid_argument {
public:
    explicit JsonTooDeep(std::size_t limit);
};

// True when arrays and objects in `text` nest deeper than `limit`. Counts
// brackets outside strings without building anything, so it costs one pass
// and no memory; text that is not JSON is left for the parser to refuse.
bool json_nested_deeper_than(std::string_view text, std::size_t limit = kJsonMaxDepth);

// The parsed document, or a discarded value (is_discarded()) for text that is
// not JSON. Throws JsonTooDeep for a document nested deeper than `limit`.
template <class JsonT = nlohmann::json>
JsonT parse_json_bounded(std::string_view text, std::size_t limit = kJsonMaxDepth) {
    if (json_nested_deeper_than(text, limit)) throw JsonTooDeep(limit);
    return JsonT::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace orvane::common
