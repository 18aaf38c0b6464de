#pragma once
// Whole files for tests that set up folders and check what landed in them.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::testing {

// The whole file; empty when it cannot be read.
std::string read_whole_file(const std::filesystem::path& file);

// Writes `content` as the whole file, creating its parent folders.
void write_whole_file(const std::filesystem::path& file, const std::string& content);

// Every line of a JSON-lines record, as a stand-in writes it while the test
// reads: a last line without its newline is still being written and is left
// out; any other line that is not JSON throws.
template <class Json = nlohmann::json>
std::vector<Json> read_json_lines(const std::filesystem::path& file) {
    const std::string text = read_whole_file(file);
    std::vector<Json> out;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        if (nl > at) out.push_back(Json::parse(text.substr(at, nl - at)));
    }
    return out;
}

}  // namespace orvane::testing
