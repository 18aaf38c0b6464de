/*
 * Reads a model JSON file in 64 KiB blocks under a byte limit, then passes the text to the shared
 * parser with the same limit. Trouble opening or reading ends as an `unreadable` ModelJsonError,
 * oversized or unparsable text as an `invalid` one.
 */
#include "tts/neural/model_json.h"

#include "orvane/common/json_limits.h"

#include <cerrno>
#include <fstream>
#include <string>

namespace orvane::tts::neural {

template <class JsonT>
JsonT read_model_json(const std::filesystem::path& file, std::size_t max_bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ModelJsonError(ModelJsonError::Kind::unreadable, "cannot be opened", std::error_code(errno, std::generic_category()));
    const auto too_large = [max_bytes] {
        return ModelJsonError(ModelJsonError::Kind::invalid, "larger than " + std::to_string(max_bytes >> 20) + " MiB");
    };
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // This is an early exit; when the size cannot be asked for, `ec` is set and the check inside
    // the loop still holds the limit.
    if (!ec && size > max_bytes) throw too_large();
    std::string text;
    if (!ec) text.reserve(static_cast<std::size_t>(size));
    char block[65536];
    // The last, short block makes read() fail yet delivers bytes, so gcount() keeps it: 70000
    // bytes arrive as 65536 and then 4464.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, static_cast<std::size_t>(in.gcount()));
        if (text.size() > max_bytes) throw too_large();  // grew while it was read
    }
    if (in.bad()) throw ModelJsonError(ModelJsonError::Kind::unreadable, "cannot be read");
    try {
        return orvane::common::parse_json<JsonT>(text, {.max_bytes = max_bytes});
    } catch (const nlohmann::json::exception& e) {
        // The parser's own message says where the text stops being JSON.
        throw ModelJsonError(ModelJsonError::Kind::invalid, e.what());
    }
}

template nlohmann::json read_model_json<nlohmann::json>(const std::filesystem::path&, std::size_t);
template nlohmann::ordered_json read_model_json<nlohmann::ordered_json>(const std::filesystem::path&, std::size_t);

}  // namespace orvane::tts::neural
