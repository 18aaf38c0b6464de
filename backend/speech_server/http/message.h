#pragma once
// A request as the handlers see it and the reply they give.
#include "speech_server/http/spool.h"
#include "speech_server/json_body.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::speech_server {

struct Request {
    std::string method;        // as sent, e.g. "GET"
    std::string target;        // raw request target
    std::string path;          // percent-decoded path, matched against routes
    std::string query;         // encoded query without "?"; empty when none
    std::string http_version;  // "1.1" or "1.0"
    boost::beast::http::fields headers;  // looked up without regard to case
    // The body of a route that keeps it in memory; empty for a spooled one.
    std::string body;
    // The body of a route that spools it: a file that lives as long as the
    // last holder of this pointer. Null for routes that keep it in memory.
    std::shared_ptr<const SpooledBody> body_file;
    boost::asio::ip::address peer_address;
    std::uint16_t peer_port = 0;
    std::uint16_t local_port = 0;
    // The worker pool, for handlers on the I/O threads that have a blocking step.
    boost::asio::any_io_executor blocking_executor;

    std::optional<std::string> header(std::string_view name) const;
};

// Runs `work` (which may block) on the worker pool and resumes with its result.
template <class F>
auto run_blocking(const Request& request, F work) -> boost::asio::awaitable<decltype(work())> {
    using R = decltype(work());
    co_return co_await boost::asio::co_spawn(
        request.blocking_executor, [&work]() -> boost::asio::awaitable<R> { co_return work(); }, boost::asio::use_awaitable);
}

struct Response {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // A streamed body (chunked for HTTP/1.1): each call returns the next
    // block, or nullopt at the end. At most one of the two is set.
    // `stream` runs on the worker pool and may block;
    std::function<std::optional<std::string>()> stream;
    // `async_stream` runs on the I/O thread and must only await.
    std::function<boost::asio::awaitable<std::optional<std::string>>()> async_stream;

    void set_header(const std::string& name, std::string value);
};

Response json_response(const Json& value, unsigned status = 200);
Response text_response(std::string text, unsigned status, std::string content_type = "text/plain; charset=utf-8");

// Raised by a handler: sent as {"detail": detail} with the status.
class HttpError : public std::runtime_error {
public:
    HttpError(unsigned status, Json detail, std::vector<std::pair<std::string, std::string>> headers = {});
    unsigned status() const { return status_; }
    const Json& detail() const { return detail_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

private:
    unsigned status_;
    Json detail_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// {"detail": detail} with the status.
Response error_response(unsigned status, const Json& detail);

}  // namespace orvane::speech_server
