#pragma once
// The one way tests start a real backend. It starts fake-hub (the releases
// API and the model hub), points the backend's every outside address at it,
// installs fake-whisper-server as the whisper binary and supplies a local
// model file, so that no test reaches a public service. Every process it
// starts is ended by its own process id.
#include "orvane/testing/child_process.h"
#include "orvane/testing/loopback_port.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

// fake-hub on a free loopback port, serving the files under root().
class FakeHub {
public:
    explicit FakeHub(const std::filesystem::path& dir);
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    std::string url() const;  // "http://127.0.0.1:<port>"
    const std::filesystem::path& root() const { return root_; }
    // Replaces the scripted routes ({"/path": reply or [replies...]}).
    void set_routes(const nlohmann::json& routes);
    void set_route(const std::string& path, const nlohmann::json& reply);
    // The release path of the backend's default repository.
    static std::string latest_release_path();
    // Serves `archive` as /assets/<asset> and lists it in the latest release
    // with the digest "sha256:<its hash>" (or `digest` when given; an empty
    // text leaves the digest out).
    void publish_release(const std::string& asset, const std::filesystem::path& archive,
                         std::optional<std::string> digest = std::nullopt);
    // Every request so far: {"method", "path", "user_agent", "accept"}.
    std::vector<nlohmann::json> requests() const;
    std::size_t count_requests(const std::string& path) const;

private:
    std::filesystem::path dir_;
    std::filesystem::path root_;
    std::filesystem::path script_;
    std::filesystem::path record_;
    nlohmann::json routes_ = nlohmann::json::object();
    pid_t pid_ = -1;
    int port_ = 0;
};

// Copies fake-whisper-server to `destination` (mode 0755); `settings`, when
// not null, goes beside it as "<destination>.json" (see that program).
void install_fake_whisper_server(const std::filesystem::path& destination, const nlohmann::json& settings = nullptr);

// The settings of a backend wired to the stand-ins: its folders under `dir`
// (bin, models), the releases API and the model hub at `hub`, a free internal
// whisper port and no proxy for loopback.
EnvList stand_in_environment(const std::filesystem::path& dir, const FakeHub& hub);

// A small file in place of the configured model (ggml-large-v3.bin).
std::filesystem::path supply_model_file(const std::filesystem::path& model_dir);

struct BackendSetup {
    bool install_whisper_server = true;  // fake-whisper-server as bin/whisper-server
    nlohmann::json whisper_settings = nullptr;  // its settings file
    bool supply_model = true;
    EnvList env;  // added last, so it overrides
    // The address it listens on; 0.0.0.0 serves a test's own network namespace
    // too (the backend starts in the namespace of the thread that makes it).
    std::string host = "127.0.0.1";
};

// `basion hubrin:app` on a free port (free on loopback), started as the desktop app
// starts it, ended by SIGTERM (SIGKILL after 20 s) when the object goes.
class BackendProcess {
public:
    BackendProcess(const std::filesystem::path& dir, const FakeHub& hub, BackendSetup setup = {});
    ~BackendProcess();
    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The process is there and has not ended (nor become a zombie).
    bool running() const;
    int whisper_port() const;
    std::filesystem::path bin_dir() const { return dir_ / "bin"; }
    std::filesystem::path model_dir() const { return dir_ / "models"; }
    std::string log() const;

    // GET on the backend; throws when it cannot be reached.
    nlohmann::json get_json(const std::string& target) const;
    // Polls /health until `done` holds (or the time is up); the last reply.
    nlohmann::json wait_for_health(const std::function<bool(const nlohmann::json&)>& done,
                                   std::chrono::milliseconds limit) const;
    // SIGTERM and the wait; the exit code.
    int stop();

private:
    std::filesystem::path dir_;
    EnvList env_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Answer times of routes on 127.0.0.1:port, polled one after another from a
// thread of its own (the app's view of the backend while something else
// loads it), until finish() or the object goes.
class RoutePolls {
public:
    explicit RoutePolls(std::uint16_t port, std::vector<std::string> targets = {"/health", "/api/voicebot/status"});
    ~RoutePolls();
    RoutePolls(const RoutePolls&) = delete;
    RoutePolls& operator=(const RoutePolls&) = delete;

    struct Figures {
        std::size_t polls = 0;
        std::size_t failed = 0;  // no 200 answer within 5 s
        double p95_ms = 0;
        double max_ms = 0;
    };
    // Waits until every target was asked `min_polls` times (or `limit` ran
    // out), then stops polling.
    void finish(std::size_t min_polls = 20, std::chrono::milliseconds limit = std::chrono::seconds(120));
    Figures figures(const std::string& target) const;

private:
    void run();
    std::uint16_t port_;
    std::vector<std::string> targets_;
    mutable std::mutex lock_;
    std::map<std::string, std::vector<double>> answer_ms_;
    std::map<std::string, std::size_t> failed_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One blocking GET to 127.0.0.1:port: {status, body}. Throws when the
// connection fails.
std::pair<int, std::string> loopback_get(std::uint16_t port, const std::string& target,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The same for any method, with a JSON body when one is given.
std::pair<int, std::string> loopback_request(std::uint16_t port, const std::string& method, const std::string& target,
                                             const std::optional<std::string>& json_body = std::nullopt,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace orvane::testing
