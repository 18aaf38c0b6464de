#pragma once
// Zip archives and digests for tests that serve release assets and models.
#include "orvane/testing/files.h"

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::testing {

struct ZipEntry {
    std::string name;      // path inside the archive
    std::string content;   // for a link: its target
    unsigned mode = 0755;
    bool symlink = false;
};

// Writes a zip archive holding `entries` in this order.
void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

// Lower-case hex digests of bytes, and SHA-256 of a file's bytes.
std::string sha1_hex(const std::string& data);
std::string sha256_hex(const std::string& data);
std::string sha256_of_file(const std::filesystem::path& file);

}  // namespace orvane::testing
