#pragma once
// Whole files for tests that set up folders and check what landed in them.
#include <filesystem>
#include <string>

namespace orvane::testing {

// The whole file; empty when it cannot be read.
std::string read_whole_file(const std::filesystem::path& file);

// Writes `content` as the whole file, creating its parent folders.
void write_whole_file(const std::filesystem::path& file, const std::string& content);

}  // namespace orvane::testing
