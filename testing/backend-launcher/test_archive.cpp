#include "test_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace orvane::testing {

void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(a.get());
    if (archive_write_open_filename(a.get(), file.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error(std::string("zip: ") + archive_error_string(a.get()));
    }
    for (const ZipEntry& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        if (e.symlink) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.content.c_str());
            archive_entry_set_perm(entry.get(), 0777);
            archive_write_header(a.get(), entry.get());
            continue;
        }
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), e.mode);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("zip entry: ") + archive_error_string(a.get()));
        }
        archive_write_data(a.get(), e.content.data(), e.content.size());
    }
    archive_write_close(a.get());
}

namespace {

std::string hex_digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s.push_back(kHex[out[i] >> 4]);
        s.push_back(kHex[out[i] & 0xf]);
    }
    return s;
}

}  // namespace

std::string sha1_hex(const std::string& data) { return hex_digest(EVP_sha1(), data); }
std::string sha256_hex(const std::string& data) { return hex_digest(EVP_sha256(), data); }
std::string sha256_of_file(const std::filesystem::path& file) { return sha256_hex(read_whole_file(file)); }

}  // namespace orvane::testing
