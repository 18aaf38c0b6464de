#pragma once
// multipart/form-data read from a request body on disk: file parts stay in
// the body file as byte ranges, text fields are read into memory (each at
// most a bounded size), so an upload costs no memory for its file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::speech_server {

// The body is not a well-formed multipart form.
class MultipartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A form of more parts than kMaxFormParts: refused before the rest is read.
inline constexpr std::size_t kMaxFormParts = 64;
class MultipartTooManyParts : public MultipartError {
public:
    MultipartTooManyParts() : MultipartError("The form has more than 64 parts") {}
};

struct FormPart {
    std::string name;
    // Set for a file part (its Content-Disposition has a filename, maybe "").
    std::optional<std::string> filename;
    std::string content_type;
    // Where the content lies in the body file.
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // The content of a text field; empty for file parts.
    std::string value;
};

struct MultipartForm {
    std::vector<FormPart> parts;  // in body order
    std::uint64_t spool_bytes_read = 0;  // what the parse read of the body file
    // The last part of that name, as form lookups take it; null when none.
    const FormPart* last(const std::string& name) const;
};

// The boundary parameter of a "multipart/form-data" Content-Type, or nullopt
// when the type is another one or names no boundary.
std::optional<std::string> multipart_boundary(const std::string& content_type);

// Parses the `length` bytes of `body_file` from its start. Text fields longer
// than `max_field_bytes` and malformed bodies throw MultipartError.
MultipartForm parse_multipart_file(const std::filesystem::path& body_file, const std::string& boundary,
                                   std::uint64_t max_field_bytes = 1024 * 1024);

}  // namespace orvane::speech_server
