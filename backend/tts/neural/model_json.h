#pragma once
// Reading the JSON files of a model folder (configuration, tokenizer files,
// shard index). A folder comes from the model hub or from wherever a user
// points the settings, so each file is read with a size limit and parsed with
// the nesting limit of every outside document: a file made by hand must fail
// its load with a message, not take the backend down.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace orvane::tts::neural {

// The largest model JSON file read (tokenizer files of the published models
// are a few megabytes).
inline constexpr std::size_t kModelJsonMaxBytes = std::size_t{64} << 20;

class ModelJsonError : public std::runtime_error {
public:
    enum class Kind { unreadable, invalid };
    ModelJsonError(Kind kind, const std::string& reason, std::error_code code = {})
        : std::runtime_error(reason), kind_(kind), code_(code) {}
    Kind kind() const { return kind_; }
    // Why an unreadable file could not be read, when the system said so.
    std::error_code code() const { return code_; }

private:
    Kind kind_;
    std::error_code code_;
};

// The parsed file. Throws ModelJsonError: `unreadable` when the file cannot
// be opened or read, `invalid` when it is larger than `max_bytes`, nested
// too deep or not JSON; the reason does not repeat the file's name.
template <class JsonT = nlohmann::json>
JsonT read_model_json(const std::filesystem::path& file, std::size_t max_bytes = kModelJsonMaxBytes);

extern template nlohmann::json read_model_json<nlohmann::json>(const std::filesystem::path&, std::size_t);
extern template nlohmann::ordered_json read_model_json<nlohmann::ordered_json>(const std::filesystem::path&,
                                                                               std::size_t);

}  // namespace orvane::tts::neural
