/*
 * Runs blocking libcurl GETs whose body goes either into a temporary file or into a string. Both
 * entry points build a Transfer, whose BodyBudget starts counting at once, and pass it to perform,
 * which hands the same Transfer to the header, body and progress callbacks. A callback can only
 * tell curl to stop, so it leaves the cause in the Transfer. perform turns some causes into
 * exceptions but returns quietly for a spent budget or a short body, so its callers must check
 * budget and length before they use the result.
 */
#include "net/http_download.h"

#include "net/body_limit.h"
#include "net/curl_failure.h"
#include "orvane/common/transport_error.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane::net {
namespace {

// The first transfers may start on several threads at once, and global initialisation is not
// thread-safe in every libcurl build; call_once makes the others wait for it.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// High half of each byte first, so 0xAF becomes "af". The digits are lower case because the
// digests are compared as plain strings.
std::string to_hex(const unsigned char* data, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xf]);
    }
    return out;
}

// Takes line ends off the back only, blanks and tabs off both ends: " 1234\r\n" becomes "1234",
// and a blank line becomes empty.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// How much of a download accumulates before its writeback is started.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

// What one transfer sees of the reply, and where its body goes.
struct Transfer {
    // Filled from the status line, which curl delivers before the body, so on_body can already
    // tell an error page from the file.
    long status = 0;
    // Stands in for the error message when the reply's body holds none.
    std::string reason;
    // Kept as the raw header text; the callers parse it after the transfer and compare it with
    // `received`.
    std::optional<std::string> content_length;
    // Exactly one of these receives the body.
    int fd = -1;
    std::string* text = nullptr;
    // Both digests are borrowed from download_file and stay null for fetch_text; blob_digest is
    // also null when no git digest is expected.
    EVP_MD_CTX* digest = nullptr;
    EVP_MD_CTX* blob_digest = nullptr;
    // Body bytes accepted so far; those of an error page are not counted.
    std::uint64_t received = 0;
    // Bytes of the file already handed to the kernel's writeback.
    std::uint64_t flushed = 0;
    // A body past its size or time is cut off as soon as it passes the mark.
    BodyBudget budget;
    // Lets perform tell a failed disk write from the other reasons on_body has to stop, since curl
    // reports the same code for them.
    int write_errno = 0;
    // The start of an error reply's body, for the message it may carry.
    std::string error_body;
    const std::atomic<bool>* cancel = nullptr;
};

// Enough for any {"detail": …} a server sends; the rest of an error page is dropped.
constexpr std::size_t kErrorBodyLimit = 4096;

// curl calls this once per complete header line, without a terminating NUL, hence the copy with an
// explicit length. Returning less than the full size would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new reply (after a redirect or a 100 Continue) starts afresh.
        t->content_length.reset();
        t->reason.clear();
        // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, giving status 404 and reason
        // "Not Found". A status line without a reason leaves it empty.
        const auto first = line.find(' ');
        const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
        if (first != std::string::npos) {
            t->status = std::strtol(line.c_str() + first + 1, nullptr, 10);
            if (second != std::string::npos) t->reason = trim(line.substr(second + 1));
        }
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        // The comparison covers only `colon` characters, so a shorter name such as "Content" would
        // match as a prefix; requiring 14, the length of "content-length", rules that out.
        if (strncasecmp(line.c_str(), "content-length", colon) == 0 && colon == 14) {
            t->content_length = trim(line.substr(colon + 1));
        }
    }
    return size * count;
}

// Any return value other than n makes curl end the transfer with CURLE_WRITE_ERROR. For n above 0,
// each `return 0` here is such a stop, and the status, budget or write_errno tells perform which
// one it was.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->status >= 400) {
        // An error page is not the file; its start may say what went wrong.
        if (t->error_body.size() >= kErrorBodyLimit) return 0;
        // With 4000 bytes kept, a block of 500 adds 96 but is reported as fully taken; the next
        // block then ends the transfer.
        t->error_body.append(data, std::min(n, kErrorBodyLimit - t->error_body.size()));
        return n;
    }
    if (!t->budget.admit(n)) return 0;
    if (t->text) {
        t->text->append(data, n);
    } else {
        std::size_t done = 0;
        // write may take only part of a block, so the rest is offered again from `done`; a signal
        // that interrupts it is no failure.
        while (done < n) {
            const ssize_t w = ::write(t->fd, data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                t->write_errno = errno;
                return 0;
            }
            done += static_cast<std::size_t>(w);
        }
        // Start writing the file out while it still arrives, so that the
        // fsync before the rename waits for the last blocks only, not for
        // the whole file. Only a hint: its failure costs nothing but time.
        if (t->received + n - t->flushed >= kWritebackStep) {
            ::sync_file_range(t->fd, static_cast<off_t>(t->flushed), static_cast<off_t>(t->received + n - t->flushed),
                              SYNC_FILE_RANGE_WRITE);
            // Moves on even if the hint failed; the fsync in download_file covers the whole file
            // anyway.
            t->flushed = t->received + n;
        }
    }
    if (t->digest) EVP_DigestUpdate(t->digest, data, n);
    if (t->blob_digest) EVP_DigestUpdate(t->blob_digest, data, n);
    // Raised only after the block is stored, because the writeback step above adds n to the old
    // count itself.
    t->received += n;
    return n;
}

// Returning 1 makes curl fail with CURLE_ABORTED_BY_CALLBACK. curl also calls this while no data
// arrives, so a stalled transfer can be cancelled too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->cancel && t->cancel->load() ? 1 : 0;
}

// Runs one GET. A body cut short by a closed connection counts as received:
// the caller's completeness check reports it in its own words.
// The budget's time limit bounds the whole request.
void perform(const std::string& url, const std::vector<std::string>& headers, const std::string& user_agent,
             std::chrono::milliseconds connect_timeout, std::optional<std::chrono::milliseconds> stall_timeout,
             Transfer& t) {
    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) throw DownloadError("cannot initialise the HTTP client");
    curl_slist* raw = nullptr;
    for (const std::string& line : headers) {
        // A failed append returns null and leaves the old list intact, so `raw` must keep the old
        // head until the result is checked, or the list would leak.
        curl_slist* head = curl_slist_append(raw, line.c_str());
        if (!head) {
            curl_slist_free_all(raw);
            throw DownloadError("out of memory");
        }
        raw = head;
    }
    std::unique_ptr<curl_slist, SlistDeleter> list(raw);
    // Starts as an empty string, so curl_failure_text falls back to curl's general text when curl
    // writes no detail.
    char error[CURL_ERROR_SIZE] = {0};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for its time-outs, which would not be safe in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    if (stall_timeout) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // curl counts this in whole seconds, so the time is rounded up: 1500 ms becomes 2. The
        // minimum of 1 matters because 0 would switch the stall check off.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, static_cast<long>((stall_timeout->count() + 999) / 1000)));
    }
    apply_to_curl(c, t.budget);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this line on_progress would never run and
    // `cancel` would have no effect.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);
    // Comes before the look at rc: a long error page is cut off by on_body and ends as a write
    // error, yet the HTTP status is what the caller needs to hear.
    if (t.status >= 400) {
        std::string body = t.error_body;
        if (common::http_body_message(body).empty() && !t.reason.empty()) body = t.reason;
        throw DownloadError(common::http_failure_text(t.status, body), t.status);
    }
    if (rc == CURLE_PARTIAL_FILE || t.budget.exceeded() == BodyBudget::Exceeded::size) return;
    // expired() also marks the budget as spent, which is how the caller learns of a time limit
    // that curl noticed first. A transfer that finished with CURLE_OK is not asked.
    if (rc != CURLE_OK && t.budget.expired()) return;
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw DownloadError("Download abgebrochen: der Server wird beendet");
    if (rc == CURLE_WRITE_ERROR && t.write_errno != 0) {
        throw std::system_error(t.write_errno, std::generic_category(), "cannot write the download");
    }
    if (rc != CURLE_OK) throw DownloadError(curl_failure_text(rc, error));
}

// A new hidden ".<name>.XXXXXXXX.part" beside `destination`.
int create_part_file(const fs::path& destination, fs::path& part) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The part file must share the destination's folder, so that the final rename stays within one
    // file system. A bare file name has an empty parent, meaning the current folder.
    const fs::path dir = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string random(8, ' ');
        // sizeof counts the closing NUL, so 1 is taken off to draw from the 37 real characters.
        for (char& ch : random) ch = kChars[rng() % (sizeof kChars - 1)];
        part = dir / ("." + destination.filename().string() + "." + random + ".part");
        // O_EXCL makes the call fail if the name exists, so two downloads to one destination never
        // share a part file. Only that clash is worth another random name; other errors end the
        // search at once.
        const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot create " + part.string());
    }
    throw std::system_error(EEXIST, std::generic_category(), "cannot create a temporary file beside " + destination.string());
}

std::uint64_t parse_content_length(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "", "12a", "-1" and values beyond 64 bits are all
    // rejected.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
    }
    return value;
}

}  // namespace

std::optional<std::string> parse_sha256(const std::string& text) {
    std::string hex = text;
    // The prefix counts in either case, and 7 is its length. A text that is the bare prefix is
    // left as it stands and fails the length check below.
    if (hex.size() > 7 && strncasecmp(hex.c_str(), "sha256:", 7) == 0) hex = hex.substr(7);
    if (hex.size() != 64) return std::nullopt;
    for (char& ch : hex) {
        // Folded to lower case because download_file compares the expected digest with to_hex
        // output character by character.
        if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
    }
    return hex;
}

std::string url_path_escape(const std::string& text, bool keep_slash) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Unsigned, because a byte above 0x7F could be negative as a char and would then index
        // kDigits out of range. The two UTF-8 bytes C3 BC become "%C3%BC".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
            out.push_back(ch);
        } else {
            // A percent sign is encoded as well, so text that is already escaped changes again:
            // "%20" becomes "%2520".
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0xf]);
        }
    }
    return out;
}

std::string download_file(const std::string& url, const fs::path& destination, const DownloadOptions& options) {
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    fs::path part;
    int fd = create_part_file(destination, part);
    // Whatever happens, the temporary file does not outlive this call.
    struct PartGuard {
        // References, not copies: the guard has to see the later `fd = -1`, or it would close the
        // descriptor a second time. After a successful rename its unlink finds no file under the
        // part name.
        int& fd;
        const fs::path& part;
        ~PartGuard() {
            if (fd >= 0) ::close(fd);
            ::unlink(part.c_str());
        }
    } guard{fd, part};

    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) throw DownloadError("SHA-256 unavailable");
    // A git blob's name hashes its header before the content, so the size
    // must be known up front.
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> blob_digest;
    if (options.expected_git_blob_sha1) {
        if (!options.expected_size) throw std::invalid_argument("a git blob digest needs the expected size");
        blob_digest.reset(EVP_MD_CTX_new());
        // The NUL belongs to the hashed header and is added as a one-character string, since a
        // "\0" literal would append nothing. Size 12 gives the 8 bytes "blob 12" plus NUL.
        const std::string header = "blob " + std::to_string(*options.expected_size) + std::string(1, '\0');
        if (!blob_digest || EVP_DigestInit_ex(blob_digest.get(), EVP_sha1(), nullptr) != 1 ||
            EVP_DigestUpdate(blob_digest.get(), header.data(), header.size()) != 1) {
            throw DownloadError("SHA-1 unavailable");
        }
    }
    // expected_size replaces max_bytes rather than adding to it, so an announced size may exceed
    // max_bytes. A body of exactly the bound is still admitted.
    Transfer t{.budget = BodyBudget({options.expected_size.value_or(options.max_bytes), options.total_timeout})};
    t.fd = fd;
    t.digest = digest.get();
    t.blob_digest = blob_digest.get();
    t.cancel = options.cancel;
    // The same time is passed twice: once for connecting, once as the longest stall.
    perform(url, {}, options.user_agent, options.operation_timeout, options.operation_timeout, t);

    const std::string name = destination.filename().string();
    // The budget is checked before the length, because a body that was cut off would otherwise be
    // reported as incomplete.
    if (t.budget.exceeded() == BodyBudget::Exceeded::size) throw std::runtime_error("Download größer als erwartet: " + name);
    if (t.budget.exceeded() == BodyBudget::Exceeded::time) {
        throw DownloadError("Download dauerte länger als " + duration_text(options.total_timeout) + ": " + name);
    }
    // An empty body fails even when expected_size is 0. A reply without Content-Length is held
    // only to the other two conditions.
    if (t.received == 0 || (t.content_length && parse_content_length(*t.content_length) != t.received) ||
        (options.expected_size && *options.expected_size != t.received)) {
        throw std::runtime_error("Download unvollständig: " + name);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_DigestFinal_ex(digest.get(), md, &md_len);
    const std::string got = to_hex(md, md_len);
    if (options.expected_sha256 && *options.expected_sha256 != got) {
        throw std::runtime_error("Prüfsumme (SHA-256) von " + name + " stimmt nicht: erwartet " +
                                 *options.expected_sha256 + ", erhalten " + got);
    }
    if (blob_digest) {
        // Reuses md, which is possible because `got` already holds the SHA-256 as text.
        EVP_DigestFinal_ex(blob_digest.get(), md, &md_len);
        const std::string blob = to_hex(md, md_len);
        if (*options.expected_git_blob_sha1 != blob) {
            throw std::runtime_error("Prüfsumme (SHA-1) von " + name + " stimmt nicht: erwartet " +
                                     *options.expected_git_blob_sha1 + ", erhalten " + blob);
        }
    }
    // The data must be on disk before the rename, or a crash could leave the final name on a file
    // with missing contents.
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + part.string());
    ::close(fd);
    fd = -1;
    // Replaces an existing destination in one step, so readers see either the old file or the
    // complete new one.
    fs::rename(part, destination);
    return got;
}

std::string fetch_text(const std::string& url, const std::vector<std::string>& headers, const std::string& user_agent,
                       std::chrono::milliseconds timeout, const std::atomic<bool>* cancel, std::size_t max_bytes) {
    std::string body;
    Transfer t{.budget = BodyBudget({max_bytes, timeout})};
    // With text set, on_body appends here and never touches fd, which stays -1.
    t.text = &body;
    t.cancel = cancel;
    // No stall limit is set: `timeout` bounds connecting and, through the budget, the whole
    // request.
    perform(url, headers, user_agent, timeout, std::nullopt, t);
    if (t.budget.exceeded() != BodyBudget::Exceeded::none) throw DownloadError(t.budget.failure_text(url));
    // Unlike in download_file, an empty body is a valid answer here, and a missing Content-Length
    // skips the check.
    if (t.content_length && parse_content_length(*t.content_length) != t.received) {
        throw DownloadError("Antwort unvollständig: " + url);
    }
    return body;
}

}  // namespace orvane::net
