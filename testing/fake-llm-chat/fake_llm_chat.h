#pragma once
// Starts fake-llm-chat for a test on a free loopback port, rewrites its script
// and reads its record; the process is ended by its own id.
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::testing {

class FakeLlmChat {
public:
    // `dir`: a folder of the test's own for the script, record and port file.
    explicit FakeLlmChat(const std::filesystem::path& dir, const nlohmann::ordered_json& routes = nlohmann::ordered_json::object());
    ~FakeLlmChat();
    FakeLlmChat(const FakeLlmChat&) = delete;
    FakeLlmChat& operator=(const FakeLlmChat&) = delete;

    std::string url() const;  // "http://127.0.0.1:<port>"
    int port() const { return port_; }

    // Replaces the routes ({"POST /api/chat": reply or [replies]}); the reply
    // counters start again.
    void set_routes(const nlohmann::ordered_json& routes);

    // The requests so far ({"connection", "method", "target", "headers", "body"}).
    std::vector<nlohmann::ordered_json> requests() const;
    // Every record line, requests, sent chunks and closes alike.
    std::vector<nlohmann::ordered_json> record() const;

private:
    std::filesystem::path dir_;
    std::filesystem::path script_;
    std::filesystem::path record_;
    pid_t pid_ = -1;
    int port_ = 0;
    int generation_ = 0;
};

}  // namespace orvane::testing
