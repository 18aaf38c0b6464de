#include "speech_server/multipart_form.h"

#include <boost/beast/core/string.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>

namespace orvane::speech_server {
namespace {

constexpr std::uint64_t kNotFound = UINT64_MAX;
constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kMaxPartHeader = 16 * 1024;

std::string lower(std::string s) {
    for (char& c : s) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// The body file through one window that only slides forward: a search runs
// within the loaded bytes and loads more only at the window's end, so each
// byte of the file is read once. A pinned place (the start of a text field)
// stays in the window while the field could still be within its limit.
class BodyReader {
public:
    BodyReader(const std::filesystem::path& file, std::uint64_t pin_limit)
        : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), pin_limit_(pin_limit) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
        struct stat st{};
        if (::fstat(fd_, &st) != 0) {
            const int e = errno;
            ::close(fd_);
            throw std::system_error(e, std::generic_category(), "stat " + file.string());
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~BodyReader() { ::close(fd_); }
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    std::uint64_t size() const { return size_; }
    std::uint64_t bytes_read() const { return bytes_read_; }
    void pin(std::uint64_t at) { pin_ = at; }
    void unpin() { pin_.reset(); }

    // The first place in [from, from + within) where `pattern` starts.
    std::uint64_t find(const std::string& pattern, std::uint64_t from, std::uint64_t within = kNotFound) {
        const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
        const std::uint64_t stop = within == kNotFound ? size_ : std::min(size_, from + within);
        while (from + pattern.size() <= stop) {
            load(from, pattern.size());
            const std::uint64_t end = std::min(stop, start_ + buffer_.size());
            const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(from - start_);
            const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end - start_);
            const auto hit = std::search(begin, last, searcher);
            if (hit != last) return start_ + static_cast<std::uint64_t>(hit - buffer_.begin());
            if (end >= stop) break;
            from = end - (pattern.size() - 1);
            load(from, pattern.size() + kBlock);
        }
        return kNotFound;
    }

    std::string read(std::uint64_t from, std::uint64_t length) {
        load(from, static_cast<std::size_t>(length));
        return buffer_.substr(static_cast<std::size_t>(from - start_), static_cast<std::size_t>(length));
    }

private:
    // A few bytes before the place asked for stay loaded, so that a search
    // that goes on just behind a look-alike delimiter finds them in memory.
    static constexpr std::uint64_t kBehind = 512;

    // Makes the window hold [from, from + want) (or up to the end), loading
    // at least a block of new bytes when it has to load at all.
    void load(std::uint64_t from, std::size_t want) {
        const std::uint64_t need_end = std::min<std::uint64_t>(size_, from + want);
        const std::uint64_t have_end = start_ + buffer_.size();
        if (from >= start_ && need_end <= have_end) return;
        std::uint64_t keep = from > kBehind ? from - kBehind : 0;
        if (pin_ && *pin_ < keep && need_end - *pin_ <= pin_limit_ + kBlock) keep = *pin_;
        if (keep < start_ || keep >= have_end) {
            // Nothing loaded is of use: start afresh at `keep`.
            buffer_.clear();
            start_ = keep;
        } else {
            buffer_.erase(0, static_cast<std::size_t>(keep - start_));
            start_ = keep;
        }
        const std::uint64_t load_end = std::min<std::uint64_t>(size_, std::max<std::uint64_t>(need_end, start_ + buffer_.size() + kBlock));
        std::size_t got = buffer_.size();
        buffer_.resize(static_cast<std::size_t>(load_end - start_));
        while (got < buffer_.size()) {
            const ssize_t n = ::pread(fd_, buffer_.data() + got, buffer_.size() - got, static_cast<off_t>(start_ + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "read the request body");
            if (n == 0) throw MultipartError("The request body ended early");
            got += static_cast<std::size_t>(n);
            bytes_read_ += static_cast<std::uint64_t>(n);
        }
    }

    int fd_;
    std::uint64_t size_ = 0;
    std::uint64_t start_ = 0;
    std::string buffer_;
    std::uint64_t pin_limit_;
    std::optional<std::uint64_t> pin_;
    std::uint64_t bytes_read_ = 0;
};

// `; key=value; key="quoted \" value"` after the first item of a header.
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        const std::size_t eq = value.find_first_of("=;", i);
        if (eq == std::string_view::npos || value[eq] == ';') {
            i = eq;
            continue;
        }
        std::string key = lower(trim(value.substr(i, eq - i)));
        std::string v;
        i = eq + 1;
        if (i < value.size() && value[i] == '"') {
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                v += value[i];
            }
            i = value.find(';', i);
        } else {
            const std::size_t end = value.find(';', i);
            v = trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
            i = end;
        }
        params.emplace_back(std::move(key), std::move(v));
    }
    return params;
}

void read_part_headers(const std::string& block, FormPart& part) {
    bool disposition = false;
    std::size_t at = 0;
    while (at < block.size()) {
        std::size_t end = block.find("\r\n", at);
        if (end == std::string::npos) end = block.size();
        const std::string_view line(block.data() + at, end - at);
        at = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) throw MultipartError("A part header has no colon");
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string_view value = line.substr(colon + 1);
        if (name == "content-disposition") {
            const std::string kind = lower(trim(value.substr(0, value.find(';'))));
            if (kind != "form-data") throw MultipartError("A part is not form-data");
            disposition = true;
            for (auto& [k, v] : header_parameters(value)) {
                if (k == "name") part.name = v;
                else if (k == "filename") part.filename = v;
            }
        } else if (name == "content-type") {
            part.content_type = trim(value);
        }
    }
    if (!disposition) throw MultipartError("A part has no Content-Disposition");
}

// The next delimiter that really ends a part: followed by "--", or by
// optional blanks and CRLF. Lookalikes inside the content are content.
std::uint64_t closing_delimiter(BodyReader& body, const std::string& delimiter, std::uint64_t from) {
    for (;;) {
        const std::uint64_t next = body.find(delimiter, from);
        if (next == kNotFound) throw MultipartError("A part is not closed by a boundary");
        std::uint64_t at = next + delimiter.size();
        if (at + 2 <= body.size() && body.read(at, 2) == "--") return next;
        while (at < body.size() && (body.read(at, 1) == " " || body.read(at, 1) == "\t")) ++at;
        if (at + 2 <= body.size() && body.read(at, 2) == "\r\n") return next;
        from = next + 1;
    }
}

}  // namespace

const FormPart* MultipartForm::last(const std::string& name) const {
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->name == name) return &*it;
    }
    return nullptr;
}

std::optional<std::string> multipart_boundary(const std::string& content_type) {
    const std::string type = lower(trim(std::string_view(content_type).substr(0, content_type.find(';'))));
    if (type != "multipart/form-data") return std::nullopt;
    for (auto& [k, v] : header_parameters(content_type)) {
        if (k == "boundary" && !v.empty() && v.size() <= 200) return v;
    }
    return std::nullopt;
}

MultipartForm parse_multipart_file(const std::filesystem::path& body_file, const std::string& boundary,
                                   std::uint64_t max_field_bytes) {
    BodyReader body(body_file, max_field_bytes);
    const std::string dash = "--" + boundary;
    const std::string delimiter = "\r\n" + dash;
    MultipartForm form;

    // The first boundary line opens the body, or follows a preamble.
    std::uint64_t at = 0;
    if (body.size() < dash.size() || body.read(0, dash.size()) != dash) {
        const std::uint64_t first = body.find(delimiter, 0);
        if (first == kNotFound) throw MultipartError("No boundary in the body");
        at = first + 2;
    }
    at += dash.size();
    for (;;) {
        if (at + 2 > body.size()) throw MultipartError("The body ends inside a boundary line");
        const std::string after = body.read(at, 2);
        if (after == "--") {
            form.spool_bytes_read = body.bytes_read();
            return form;
        }
        // Transport padding before the line end is allowed.
        while (at < body.size() && (body.read(at, 1) == " " || body.read(at, 1) == "\t")) ++at;
        if (at + 2 > body.size() || body.read(at, 2) != "\r\n") throw MultipartError("A boundary line is not ended");
        at += 2;

        if (at + 2 <= body.size() && body.read(at, 2) == "\r\n") throw MultipartError("A part has no Content-Disposition");
        if (form.parts.size() >= kMaxFormParts) throw MultipartTooManyParts();
        const std::uint64_t head_end = body.find("\r\n\r\n", at, kMaxPartHeader + 4);
        FormPart part;
        if (head_end == kNotFound) throw MultipartError("A part's headers do not end");
        read_part_headers(body.read(at, head_end - at), part);
        const std::uint64_t content = head_end + 4;
        if (!part.filename) body.pin(content);
        const std::uint64_t next = closing_delimiter(body, delimiter, content);
        part.offset = content;
        part.length = next - content;
        if (!part.filename) {
            if (part.length > max_field_bytes) throw MultipartError("Part exceeded maximum size of " + std::to_string(max_field_bytes / 1024) + "KB.");
            part.value = body.read(content, part.length);
            body.unpin();
        }
        form.parts.push_back(std::move(part));
        at = next + delimiter.size();
    }
}

}  // namespace orvane::speech_server
