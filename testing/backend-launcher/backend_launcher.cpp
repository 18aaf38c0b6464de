#include "backend_launcher.h"

#include "orvane/testing/isolated_home.h"
#include "test_archive.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace orvane::testing {
namespace {

}  // namespace

std::pair<int, std::string> loopback_get(std::uint16_t port, const std::string& target, std::chrono::milliseconds timeout) {
    return loopback_request(port, "GET", target, std::nullopt, timeout);
}

std::pair<int, std::string> loopback_request(std::uint16_t port, const std::string& method, const std::string& target,
                                             const std::optional<std::string>& json_body,
                                             std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    }
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (json_body) {
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json_body->size()) + "\r\n";
    }
    request += "\r\n";
    if (json_body) request += *json_body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("send failed");
    }
    std::string reply;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) throw std::runtime_error("recv: " + std::string(std::strerror(errno)));
        if (n == 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    const auto head_end = reply.find("\r\n\r\n");
    if (reply.size() < 12 || head_end == std::string::npos) throw std::runtime_error("malformed reply");
    std::string body = reply.substr(head_end + 4);
    // Chunked bodies are joined.
    const std::string head = reply.substr(0, head_end);
    if (head.find("chunked") != std::string::npos) {
        std::string joined;
        std::size_t at = 0;
        while (at < body.size()) {
            const auto eol = body.find("\r\n", at);
            const std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
            if (size == 0) break;
            joined += body.substr(eol + 2, size);
            at = eol + 2 + size + 2;
        }
        body = joined;
    }
    return {std::stoi(reply.substr(9, 3)), body};
}

FakeHub::FakeHub(const fs::path& dir) : dir_(dir), root_(dir / "files"), script_(dir / "hub-script.json"), record_(dir / "hub-requests.jsonl") {
    fs::create_directories(root_);
    set_routes(Json::object());
    const fs::path port_file = dir / "hub-port";
    fs::remove(port_file);
    pid_ = spawn_logged({built_program("fake-hub").string(), "--root", root_.string(), "--port", "0", "--port-file",
                         port_file.string(), "--script", script_.string(), "--record", record_.string()},
                        dir / "hub.log");
    const auto port = wait_for_port_file(port_file, pid_, 10s);
    if (!port) throw std::runtime_error("fake-hub did not start: " + read_whole_file(dir / "hub.log"));
    port_ = *port;
}

FakeHub::~FakeHub() {
    if (pid_ > 0) end_process(pid_, 5s);
}

std::string FakeHub::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHub::set_routes(const Json& routes) {
    routes_ = routes;
    const fs::path tmp = script_.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << Json{{"routes", routes_}}.dump();
    }
    fs::rename(tmp, script_);
}

void FakeHub::set_route(const std::string& path, const Json& reply) {
    Json routes = routes_;
    routes[path] = reply;
    set_routes(routes);
}

std::string FakeHub::latest_release_path() { return "/repos/ggml-org/whisper.cpp/releases/latest"; }

void FakeHub::publish_release(const std::string& asset, const fs::path& archive, std::optional<std::string> digest) {
    fs::create_directories(root_ / "assets");
    fs::copy_file(archive, root_ / "assets" / asset, fs::copy_options::overwrite_existing);
    Json entry{{"name", asset}, {"browser_download_url", url() + "/assets/" + asset}};
    const std::string d = digest.value_or("sha256:" + sha256_of_file(archive));
    if (!d.empty()) entry["digest"] = d;
    set_route(latest_release_path(), Json{{"json", Json{{"tag_name", "v1.7.6"}, {"assets", Json::array({entry})}}}});
}

std::vector<Json> FakeHub::requests() const { return read_json_lines(record_); }

std::size_t FakeHub::count_requests(const std::string& path) const {
    std::size_t n = 0;
    for (const Json& r : requests()) n += r["path"] == path;
    return n;
}

void install_fake_whisper_server(const fs::path& destination, const Json& settings) {
    fs::create_directories(destination.parent_path());
    fs::copy_file(built_program("fake-whisper-server"), destination, fs::copy_options::overwrite_existing);
    fs::permissions(destination, static_cast<fs::perms>(0755));
    if (!settings.is_null()) {
        std::ofstream out(destination.string() + ".json", std::ios::trunc);
        out << settings.dump();
    }
}

fs::path supply_model_file(const fs::path& model_dir) {
    fs::create_directories(model_dir);
    const fs::path model = model_dir / "ggml-large-v3.bin";
    std::ofstream out(model, std::ios::binary | std::ios::trunc);
    out << "fake whisper model";
    return model;
}

EnvList stand_in_environment(const fs::path& dir, const FakeHub& hub) {
    return {{"WHISPER_CPP_BIN_DIR", (dir / "bin").string()},
            {"MODEL_CACHE_DIR", (dir / "models").string()},
            {"WHISPER_RELEASE_API_URL", hub.url()},
            {"HF_ENDPOINT", hub.url()},
            {"WHISPER_SERVER_PORT", std::to_string(free_loopback_port())},
            {"WHISPER_SERVER_STARTUP_TIMEOUT_S", "20"},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"no_proxy", "127.0.0.1,localhost"}};
}

BackendProcess::BackendProcess(const fs::path& dir, const FakeHub& hub, BackendSetup setup) : dir_(dir) {
    env_ = stand_in_environment(dir, hub);
    env_.emplace_back("KESTO_DESKTOP_PROCESS_ID", std::to_string(::getpid()));
    for (auto& kv : setup.env) env_.push_back(kv);
    if (setup.install_whisper_server) install_fake_whisper_server(bin_dir() / "whisper-server", setup.whisper_settings);
    if (setup.supply_model) supply_model_file(model_dir());
    port_ = free_loopback_port();
    pid_ = spawn_logged({built_program("basion").string(), "hubrin:app", "--host", setup.host, "--port",
                         std::to_string(port_), "--app-dir", dir.string()},
                        dir / "backend.log", env_);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        try {
            loopback_get(port_, "/health", 2s);
            break;
        } catch (const std::exception&) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("backend ended at start: " + log());
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("backend did not answer: " + log());
            std::this_thread::sleep_for(20ms);
        }
    }
}

BackendProcess::~BackendProcess() {
    if (pid_ > 0) stop();
}

int BackendProcess::whisper_port() const {
    for (const auto& [k, v] : env_) {
        if (k == "WHISPER_SERVER_PORT") return std::stoi(v);
    }
    return -1;
}

std::string BackendProcess::log() const { return read_whole_file(dir_ / "backend.log"); }

Json BackendProcess::get_json(const std::string& target) const { return Json::parse(loopback_get(port_, target).second); }

Json BackendProcess::wait_for_health(const std::function<bool(const Json&)>& done, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Json last;
    for (;;) {
        try {
            last = get_json("/health");
            if (done(last)) return last;
        } catch (const std::exception&) {
        }
        if (std::chrono::steady_clock::now() > deadline) return last;
        std::this_thread::sleep_for(50ms);
    }
}

bool BackendProcess::running() const {
    if (pid_ <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

int BackendProcess::stop() {
    const int code = end_process(pid_, 20s);
    pid_ = -1;
    return code;
}

RoutePolls::RoutePolls(std::uint16_t port, std::vector<std::string> targets)
    : port_(port), targets_(std::move(targets)), thread_([this] { run(); }) {}

RoutePolls::~RoutePolls() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void RoutePolls::run() {
    try {
        while (!stop_) {
            for (const std::string& target : targets_) {
                const auto start = std::chrono::steady_clock::now();
                bool answered = false;
                try {
                    answered = loopback_get(port_, target, 5s).first == 200;
                } catch (const std::exception&) {
                }
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                std::lock_guard guard(lock_);
                answer_ms_[target].push_back(ms);
                if (!answered) ++failed_[target];
            }
            std::this_thread::sleep_for(25ms);
        }
    } catch (...) {
        // The figures so far stand; a test reads too few polls as a failure.
    }
}

void RoutePolls::finish(std::size_t min_polls, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto enough = [&] {
        std::lock_guard guard(lock_);
        for (const std::string& target : targets_) {
            const auto it = answer_ms_.find(target);
            if (it == answer_ms_.end() || it->second.size() < min_polls) return false;
        }
        return true;
    };
    while (!enough() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

RoutePolls::Figures RoutePolls::figures(const std::string& target) const {
    std::lock_guard guard(lock_);
    Figures f;
    const auto it = answer_ms_.find(target);
    if (it == answer_ms_.end() || it->second.empty()) return f;
    std::vector<double> ms = it->second;
    std::sort(ms.begin(), ms.end());
    f.polls = ms.size();
    f.failed = failed_.count(target) ? failed_.at(target) : 0;
    f.p95_ms = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
    f.max_ms = ms.back();
    return f;
}

}  // namespace orvane::testing
