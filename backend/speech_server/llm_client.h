#pragma once
// Blocking HTTP exchanges with the language-model server over libcurl, one
// connection per exchange and never reused. TLS is always verified (peer and
// host name) against the system trust store, or against the CA file given.
#include "speech_server/llm_upstream.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::speech_server {

namespace detail {
class CurlTransfer;
}

// Any network, TLS, time-out, size or protocol failure of an exchange; the
// message is what the client reports, e.g. libcurl's error text.
class UpstreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UpstreamCall {
    LlmConnectionParts parts;
    std::string method = "GET";
    std::string target;                      // the request path, sent as it is
    std::optional<std::string> body;         // sent with its length when set
    std::vector<std::pair<std::string, std::string>> headers;  // in this order
};

struct UpstreamLimits {
    // Bounds connecting and every wait for data.
    std::chrono::milliseconds timeout{30'000};
    // Largest body an exchange holds whole or a stream hands on; past it the
    // exchange fails.
    std::size_t max_body_bytes = std::size_t{64} * 1024 * 1024;
    std::string ca_file;                     // empty: the system trust store
    // The exchange as a whole, from the request to the body's last byte.
    std::chrono::milliseconds total{1'800'000};
    // The setting max_body_bytes comes from, named when it is passed; none
    // for a fixed bound.
    const char* size_setting = "LLM_PROXY_MAX_BODY_MB";
};

struct UpstreamReply {
    unsigned status = 0;
    std::string body;
};

// Sends the request and reads the whole reply; any status is returned as it
// is. Throws UpstreamError; the connection is closed on every way out.
UpstreamReply upstream_exchange(const UpstreamCall& call, const UpstreamLimits& limits);

// The body of one exchange, read block by block as it arrives: nothing is
// sent before the first next_block(), and destroying the stream closes the
// connection. Status and headers of the reply are not looked at.
class UpstreamStream {
public:
    UpstreamStream(UpstreamCall call, UpstreamLimits limits, std::size_t max_block = 4096);
    ~UpstreamStream();
    UpstreamStream(const UpstreamStream&) = delete;
    UpstreamStream& operator=(const UpstreamStream&) = delete;

    // Waits until body bytes have arrived and returns them (at most
    // max_block), or nullopt once the body has ended. Throws UpstreamError.
    std::optional<std::string> next_block();

private:
    UpstreamCall call_;
    UpstreamLimits limits_;
    std::size_t max_block_;
    std::unique_ptr<detail::CurlTransfer> transfer_;
};

}  // namespace orvane::speech_server
