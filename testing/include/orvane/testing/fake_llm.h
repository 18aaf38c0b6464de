#pragma once
// The fake-llm stand-in started by a test, and test certificates for its TLS.
#include "orvane/testing/child_process.h"
#include "orvane/testing/loopback_port.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

// A CA made with openssl, a server certificate for 127.0.0.1 and localhost
// signed by it, and a self-signed certificate for the same names that no
// one trusts. All PEM files in `dir`.
struct TestCertificates {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert, server_key;
    std::filesystem::path untrusted_cert, untrusted_key;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

class FakeLlm {
public:
    struct Tls {
        std::filesystem::path cert, key;
    };
    // Starts the built fake-llm with `script` (its --script form:
    // {"routes": {...}}) on a free loopback port, its files in `dir`; returns
    // once it listens. The first form starts it with no routes.
    explicit FakeLlm(const std::filesystem::path& dir);
    FakeLlm(const std::filesystem::path& dir, const nlohmann::ordered_json& script, std::optional<Tls> tls = std::nullopt);

    // Replaces the routes ({"POST /api/chat": reply or [replies]}); every
    // route's replies are counted afresh from the next request on.
    void set_routes(const nlohmann::ordered_json& routes);

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" (https with TLS) followed by `path`.
    std::string url(const std::string& path = "") const;
    // Every request it has read so far, in order (see fake-llm's --record).
    std::vector<nlohmann::ordered_json> requests() const;
    // Requests for one path.
    std::vector<nlohmann::ordered_json> requests_to(const std::string& path) const;
    // Ids of the connections that have ended.
    std::vector<int> closed_connections() const;
    // Every record line: requests, sent chunks ({"connection", "sent_chunk",
    // "sent_ns"}) and closes alike.
    std::vector<nlohmann::ordered_json> record() const;

private:
    void write_script(nlohmann::ordered_json script);
    std::filesystem::path script_, record_;
    int generation_ = 0;
    bool tls_ = false;
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace orvane::testing
