/*
 * Runs one HTTP exchange on libcurl's multi interface and hands the body out as it arrives. The
 * constructors only set the request up; open() comes first, then next_line() or read_rest(). These
 * three pump the transfer through drive(), while on_header and on_body fill the shared Curl state
 * that they then judge. The buffer has no lock, so one thread does the reading; close() may come
 * from another. Failures of the exchange leave as LlmHttpError with the address masked.
 */
#include "dialog/conversation/llm_http.h"

#include "net/curl_failure.h"
#include "orvane/common/transport_error.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>

namespace orvane::dialog::conversation {
namespace {

// libcurl's global set-up must be finished before a handle is made; call_once makes connections
// created at the same time on several threads wait for the one run.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;
using orvane::net::size_text;

}  // namespace

// Looks for '@' only before the first '/', '?' or '#' after the scheme, so one in the path is left
// alone. The last '@' there counts: "a:b@c@host/x" becomes "***@host/x".
std::string mask_url(const std::string& url) {
    const auto scheme = url.find("://");
    const std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t path_start = url.find_first_of("/?#", host_start);
    const std::size_t at = url.rfind('@', path_start == std::string::npos ? std::string::npos : path_start);
    if (at == std::string::npos || at < host_start) return url;
    return url.substr(0, host_start) + "***@" + url.substr(at + 1);
}

// Holds what libcurl points to during the transfer (callback data, error buffer, header list), so
// it must keep its heap address. Only `closed` is atomic; the other changing fields belong to the
// reading thread.
struct LlmConnection::Curl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    std::atomic<bool> closed{false};

    std::string buffer;          // body bytes not yet handed out
    std::size_t consumed = 0;    // of `buffer`
    bool headers_done = false;
    std::string reason;          // of the last status line
    bool done = false;           // the transfer has ended
    CURLcode result = CURLE_OK;
    Clock::time_point last_activity = Clock::now();
    std::size_t open_tail = 0;   // bytes received since the last line end
    std::size_t line_limit = 0;  // 0 until the body is read line by line
    bool line_too_long = false;  // the transfer was ended for a line past the limit
    orvane::net::BodyBudget budget;

    explicit Curl(const orvane::net::BodyLimit& limit) : budget(limit) {}

    ~Curl() {
        // The easy handle must leave the multi handle before either is freed, and the header list
        // goes last because the easy handle refers to it. The null tests cover a prepare() that
        // failed halfway.
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }

    static size_t on_header(char* data, size_t size, size_t n, void* self) {
        auto* c = static_cast<Curl*>(self);
        const std::string line(data, size * n);
        c->last_activity = Clock::now();
        if (line.rfind("HTTP/", 0) == 0) {
            // "HTTP/1.1 404 Not Found\r\n": keep the reason phrase.
            const auto first = line.find(' ');
            const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
            c->reason = second == std::string::npos ? std::string() : line.substr(second + 1);
            while (!c->reason.empty() && (c->reason.back() == '\r' || c->reason.back() == '\n')) c->reason.pop_back();
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) c->headers_done = true;  // not an interim 1xx answer
        }
        return size * n;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* self) {
        auto* c = static_cast<Curl*>(self);
        c->last_activity = Clock::now();
        // Returning less than was offered makes libcurl end the transfer with a write error; the
        // readers then ask throw_if_over_budget() for the real cause.
        if (!c->budget.admit(size * n)) return 0;
        const std::string_view chunk(data, size * n);
        c->buffer.append(chunk);
        const auto last_end = chunk.find_last_of("\r\n");
        // With 10 open bytes before it, the chunk "ab\ncd" leaves 5 - 2 - 1 = 2; a chunk without a
        // line end adds its whole size.
        c->open_tail = last_end == std::string_view::npos ? c->open_tail + chunk.size() : chunk.size() - last_end - 1;
        // A server that never ends its line would grow the buffer without
        // bound: end the transfer; the complete lines before stay readable.
        if (c->line_limit > 0 && c->open_tail > c->line_limit) {
            c->line_too_long = true;
            return 0;
        }
        return size * n;
    }
};

LlmConnection::LlmConnection(const std::string& url, std::string body, HttpLimits limits)
    : curl_(std::make_unique<Curl>(limits.body)), url_(url), body_(std::move(body)), limits_(limits) {
    prepare(true);
}

LlmConnection::LlmConnection(const std::string& url, HttpLimits limits)
    : curl_(std::make_unique<Curl>(limits.body)), url_(url), limits_(limits) {
    prepare(false);
}

void LlmConnection::prepare(bool post) {
    init_curl_once();
    Curl& c = *curl_;
    c.easy = curl_easy_init();
    c.multi = curl_multi_init();
    if (!c.easy || !c.multi) throw std::runtime_error("libcurl konnte nicht initialisiert werden");
    curl_easy_setopt(c.easy, CURLOPT_URL, url_.c_str());
    if (post) {
        c.headers = curl_slist_append(c.headers, "Content-Type: application/json");
        c.headers = curl_slist_append(c.headers, "Expect:");  // no 100-continue round trip
        curl_easy_setopt(c.easy, CURLOPT_POST, 1L);
        // libcurl keeps only this pointer, so `body_` must stay unchanged as long as the transfer
        // can run.
        curl_easy_setopt(c.easy, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(c.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, c.headers);
    } else {
        curl_easy_setopt(c.easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c.easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c.easy, CURLOPT_ERRORBUFFER, c.error);
    curl_easy_setopt(c.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    curl_easy_setopt(c.easy, CURLOPT_HEADERFUNCTION, &Curl::on_header);
    curl_easy_setopt(c.easy, CURLOPT_HEADERDATA, &c);
    curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, &Curl::on_body);
    curl_easy_setopt(c.easy, CURLOPT_WRITEDATA, &c);
    orvane::net::apply_to_curl(c.easy, c.budget);
    curl_multi_add_handle(c.multi, c.easy);
}

LlmConnection::~LlmConnection() = default;

void LlmConnection::close() noexcept {
    // The flag is set before the wake-up so that the woken drive() finds it. curl_multi_wakeup may
    // be called from another thread, and one that comes before the wait makes the next poll return
    // at once.
    curl_->closed.store(true);
    curl_multi_wakeup(curl_->multi);
}

void LlmConnection::throw_if_over_budget() {
    Curl& c = *curl_;
    if (!c.budget.expired() && c.budget.exceeded() == orvane::net::BodyBudget::Exceeded::none) return;
    close();
    const bool late = c.budget.exceeded() == orvane::net::BodyBudget::Exceeded::time;
    throw LlmHttpError(late ? LlmHttpError::Kind::timeout : LlmHttpError::Kind::broken, c.budget.failure_text(mask_url(url_)));
}

template <class Ready>
void LlmConnection::drive(Ready ready) {
    // Pumps the transfer until ready() holds or it has ended; how it ended is left to the calling
    // method. The test of `closed` comes first, so after close() this throws even if a line is
    // already buffered.
    Curl& c = *curl_;
    for (;;) {
        if (c.closed.load()) throw LlmHttpError(LlmHttpError::Kind::closed, "Verbindung geschlossen: " + mask_url(url_));
        if (ready() || c.done) return;
        int running = 0;
        curl_multi_perform(c.multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(c.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                c.done = true;
                c.result = msg->data.result;
            }
        }
        if (ready() || c.done) continue;
        throw_if_over_budget();
        // Measured after curl_multi_perform, so bytes that came in while the caller was busy
        // between two reads restart the limit first.
        const auto idle_left = limits_.idle - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.last_activity);
        if (idle_left.count() <= 0) {
            throw LlmHttpError(LlmHttpError::Kind::timeout,
                               "Zeitüberschreitung beim Lesen von " + mask_url(url_) + " (keine Daten seit " +
                                   std::to_string(limits_.idle.count()) + " ms)");
        }
        // Data or close() ends the wait early; the cap of 100 ms keeps the budget and idle tests
        // running. With 50 ms left it waits 50, with 120000 it waits 100.
        const int wait_ms = static_cast<int>(std::clamp<long long>(idle_left.count(), 1, 100));
        curl_multi_poll(c.multi, nullptr, 0, wait_ms, nullptr);
    }
}

void LlmConnection::open() {
    Curl& c = *curl_;
    c.last_activity = Clock::now();
    drive([&] { return c.headers_done; });
    if (!c.headers_done) {
        // A transfer cut off by the budget also ends with an error, so the budget is asked before
        // this is called a connection failure.
        if (c.result != CURLE_OK) throw_if_over_budget();
        throw LlmHttpError(LlmHttpError::Kind::connect, "Verbindung zu " + mask_url(url_) + " fehlgeschlagen: " +
                                                            orvane::net::curl_failure_text(c.result, c.error));
    }
    curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &status_);
    if (status_ >= 400 && status_ <= 599) {
        throw LlmHttpError(LlmHttpError::Kind::status, orvane::common::http_status_sentence(status_) + " (HTTP " +
                                                           std::to_string(status_) + (c.reason.empty() ? "" : " " + c.reason) +
                                                           ", " + mask_url(url_) + ")");
    }
}

std::optional<std::string> LlmConnection::next_line() {
    Curl& c = *curl_;
    // At least 1, as 0 means no limit. Body bytes that came in during the first open() were
    // counted without a limit, hence the test of `open_tail` below.
    c.line_limit = std::max<std::size_t>(limits_.max_line, 1);
    if (c.open_tail > c.line_limit) c.line_too_long = true;
    std::size_t end = std::string::npos;
    auto line_ready = [&] {
        end = c.buffer.find_first_of("\r\n", c.consumed);
        // A CR at the very end may still be followed by its LF.
        if (end != std::string::npos && c.buffer[end] == '\r' && end + 1 == c.buffer.size() && !c.done) {
            end = std::string::npos;
        }
        return end != std::string::npos;
    };
    if (!c.line_too_long) drive(line_ready);
    // Complete lines go out before a failure is reported, also when drive() was skipped for an
    // overlong line.
    if (!line_ready()) {
        if (c.line_too_long) {
            close();
            throw LlmHttpError(LlmHttpError::Kind::broken, "Antwort von " + mask_url(url_) +
                                                               " abgebrochen: eine Zeile ist länger als " +
                                                               size_text(c.line_limit) + ".");
        }
        if (c.result != CURLE_OK) {
            throw_if_over_budget();
            const std::string detail = orvane::net::curl_failure_text(c.result, c.error);
            throw LlmHttpError(c.result == CURLE_OPERATION_TIMEDOUT ? LlmHttpError::Kind::timeout : LlmHttpError::Kind::broken,
                               "Antwort von " + mask_url(url_) + " abgebrochen: " + detail);
        }
        if (c.consumed >= c.buffer.size()) return std::nullopt;
        // The last line may lack a line end; marking it consumed makes the next call return
        // nullopt.
        std::string last = c.buffer.substr(c.consumed);
        c.consumed = c.buffer.size();
        return last;
    }
    std::string line = c.buffer.substr(c.consumed, end - c.consumed);
    std::size_t next = end + 1;
    // "a\r\nb" read from 0 gives `end` 1 and `next` 3, so a CRLF does not yield an extra empty
    // line.
    if (c.buffer[end] == '\r' && next < c.buffer.size() && c.buffer[next] == '\n') ++next;
    c.consumed = next;
    // Dropping read bytes only now and then avoids moving the rest for every line: with 70000 read
    // of 100000 the last 30000 move, while 70000 of 200000 waits.
    if (c.consumed > 64 * 1024 && c.consumed * 2 > c.buffer.size()) {
        c.buffer.erase(0, c.consumed);
        c.consumed = 0;
    }
    return line;
}

std::string LlmConnection::read_rest() {
    Curl& c = *curl_;
    // Never ready, so this runs to the end of the transfer. The result starts after the lines
    // next_line() took; on an error the part received is not returned.
    drive([] { return false; });
    if (c.result != CURLE_OK) {
        throw_if_over_budget();
        const std::string detail = orvane::net::curl_failure_text(c.result, c.error);
        throw LlmHttpError(LlmHttpError::Kind::broken, "Antwort von " + mask_url(url_) + " abgebrochen: " + detail);
    }
    std::string rest = c.buffer.substr(c.consumed);
    c.consumed = c.buffer.size();
    return rest;
}

}  // namespace orvane::dialog::conversation
