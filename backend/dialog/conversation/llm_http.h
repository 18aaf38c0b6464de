#pragma once
// One POST to the language-model server over libcurl, read as it arrives:
// the status line and headers first, then the body line by line. Every wait
// is bounded (connect limit, then an idle limit that any arriving byte
// restarts), the whole answer has a size bound and a total time limit, and
// close() from another thread ends a blocked wait at once.
#include "net/body_limit.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane::dialog::conversation {

struct HttpLimits {
    std::chrono::milliseconds connect{10'000};  // to establish the connection
    std::chrono::milliseconds idle{120'000};    // without a byte from the server
    std::size_t max_line = std::size_t{1} << 20; // of a body read line by line, line end excluded
    // The whole answer, from the request to its last byte: a streamed chat
    // reply of a phone call is a few KB, and nobody waits minutes for it.
    net::BodyLimit body{std::size_t{16} << 20, std::chrono::minutes(5)};
};

class LlmHttpError : public std::runtime_error {
public:
    enum class Kind {
        connect,  // no connection (refused, name lookup, connect limit)
        timeout,  // the idle limit or the total time limit ran out
        status,   // the server answered 400..599
        closed,   // close() was called
        broken,   // the connection ended before the body was complete, or the body passed its size
    };
    LlmHttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// `url` with user information masked, for messages and logs.
std::string mask_url(const std::string& url);

class LlmConnection {
public:
    // Prepares a POST of `body` as application/json; nothing is sent yet.
    LlmConnection(const std::string& url, std::string body, HttpLimits limits);
    // Prepares a GET without headers of its own; nothing is sent yet.
    LlmConnection(const std::string& url, HttpLimits limits);
    ~LlmConnection();
    LlmConnection(const LlmConnection&) = delete;
    LlmConnection& operator=(const LlmConnection&) = delete;

    // Sends the request and waits for the final status line and headers.
    // Throws LlmHttpError (a status of 400..599 included).
    void open();

    // The next body line as raw bytes without its line end (LF, CRLF or CR),
    // empty lines included; nullopt once the body is complete. Throws
    // LlmHttpError on a timeout, a broken connection, a line longer than
    // the limit (the transfer is ended then) or after close().
    std::optional<std::string> next_line();

    // The rest of the body.
    std::string read_rest();

    long status() const { return status_; }

    // Ends the exchange; any thread, any time, more than once.
    void close() noexcept;

private:
    template <class Ready>
    void drive(Ready ready);
    void prepare(bool post);
    // When the answer has passed its size or total time: ends the exchange
    // and throws that failure.
    void throw_if_over_budget();

    struct Curl;
    std::unique_ptr<Curl> curl_;
    std::string url_;
    std::string body_;
    HttpLimits limits_;
    long status_ = 0;
};

}  // namespace orvane::dialog::conversation
