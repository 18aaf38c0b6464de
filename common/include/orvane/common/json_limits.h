#pragma once
// The one way to parse JSON text that comes from outside the process:
// request bodies, answers and stream lines of peers (language-model server,
// whisper server, model hub, calendar and update servers), tool arguments a
// language model writes, and files (settings, the voice library, model
// configuration and tokenizer files, shard indexes, safetensors headers).
//
// The library's own parser is not fit for such text. It builds an
// `ordered_json` object by appending to a vector, and every time that vector
// grows it copies the members already in it, recursively: one member nested
// a few hundred thousand levels deep, followed by a second member, exhausts
// the stack inside the parse itself. Each key is also looked up in the
// members before it, which makes an object with many keys quadratic. And
// whatever is built, copying, comparing or printing it recurses once per
// level. So these functions
//   - refuse nesting deeper than `max_depth` as soon as the parser reaches
//     it, before anything that deep is built, so that no value handed out
//     nests deeper than the limit and no copy or printer of it recurses
//     deeper either;
//   - refuse text longer than `max_bytes` before reading it;
//   - build each array and object once its last member is read, by moving
//     the members into place (duplicate keys keep their first position and
//     take the last value, as the library has it), in time linear in the
//     text, for `json` and `ordered_json` alike.
// No record this system reads nests deeper than a handful of levels.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace orvane::common {

inline constexpr std::size_t kJsonMaxDepth = 64;
// The largest text taken when a caller names no smaller bound: more than any
// document a peer or a file of ours holds (tokenizer files of the published
// models, a long recording's transcription, are a few megabytes).
inline constexpr std::size_t kJsonMaxBytes = std::size_t{64} << 20;

struct JsonBounds {
    std::size_t max_depth = kJsonMaxDepth;
    std::size_t max_bytes = kJsonMaxBytes;
};

// A text refused for a bound. Both are parse errors, so every caller that
// handles text that is not JSON handles these too; a caller that wants to
// say why catches them first.
class JsonTooDeep : public nlohmann::json::parse_error {
public:
    explicit JsonTooDeep(std::size_t limit);
};
class JsonTooLarge : public nlohmann::json::parse_error {
public:
    JsonTooLarge(std::size_t size, std::size_t limit);
};

// The parsed document. Throws what the library's parse throws for text that
// is not JSON (nlohmann::json::parse_error, or out_of_range for a number out
// of range), and JsonTooDeep or JsonTooLarge beyond the bounds.
template <class JsonT = nlohmann::json>
JsonT parse_json(std::string_view text, JsonBounds bounds = {});

// The same, with a discarded value (is_discarded()) for every text that
// parse_json refuses.
template <class JsonT = nlohmann::json>
JsonT parse_json_or_discarded(std::string_view text, JsonBounds bounds = {});

extern template nlohmann::json parse_json<nlohmann::json>(std::string_view, JsonBounds);
extern template nlohmann::ordered_json parse_json<nlohmann::ordered_json>(std::string_view, JsonBounds);
extern template nlohmann::json parse_json_or_discarded<nlohmann::json>(std::string_view, JsonBounds);
extern template nlohmann::ordered_json parse_json_or_discarded<nlohmann::ordered_json>(std::string_view, JsonBounds);

}  // namespace orvane::common
