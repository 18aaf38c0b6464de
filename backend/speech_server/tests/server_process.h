/*
 * Forks and execs the server with its stderr sent to a log file, then polls that file until the
 * line naming the bound port appears, so a constructed object has a listening server. Tests signal
 * the child and collect its wait status. The stored status also records that the child has been
 * reaped, which decides whether the destructor still has a process to end.
 */
#pragma once
// The server program (speech_server_serve) as a child process on a free loopback
// port, for what only a process can show: signals and descriptor limits.
#include "orvane/testing/isolated_home.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::speech_server::test {

class ServerProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;
        // Left empty, the child keeps the limit inherited from the test process.
        std::optional<rlim_t> descriptor_limit;  // soft and hard
    };

    ServerProcess(const std::filesystem::path& home, Options options) : log_(home / "server.log") {
        const std::string program = orvane::testing::built_program("tests/speech_server_serve").string();
        const std::string dir = home.string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            ::setenv("MODEL_CACHE_DIR", (dir + "/models").c_str(), 1);
            ::setenv("WHISPER_CPP_BIN_DIR", (dir + "/bin").c_str(), 1);
            // The engine preload must not reach a public service: the releases
            // API and the model hub point at a loopback port where nothing listens.
            ::setenv("WHISPER_RELEASE_API_URL", "http://127.0.0.1:9", 1);
            ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
            // Applied after the defaults above and with overwrite on, so a test's own HF_ENDPOINT,
            // for example, would win over the loopback one.
            for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
            if (options.descriptor_limit) {
                // Set in the child after the fork, so the test process keeps its own limit; exec
                // carries it into the server.
                const rlimit lim{*options.descriptor_limit, *options.descriptor_limit};
                ::setrlimit(RLIMIT_NOFILE, &lim);
            }
            ::execl(program.c_str(), program.c_str(), "hubrin:app", "--host", "127.0.0.1", "--port", "0", "--app-dir",
                    dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Port 0 lets the kernel choose, so the log is the only source of the real number.
        const std::regex serving(R"(Serving on http://127\.0\.0\.1:(\d+))");
        // Up to 200 tries 50 ms apart, about ten seconds in all.
        for (int i = 0; i < 200 && port_ == 0; ++i) {
            std::smatch m;
            const std::string text = log();
            if (std::regex_search(text, m, serving)) port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (port_ == 0) throw std::runtime_error("the server did not start: " + log());
    }
    ~ServerProcess() {
        // A reaped pid may already belong to another process, so kill and wait only while no
        // status is stored.
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int s = 0;
            ::waitpid(pid_, &s, 0);
        }
    }
    // A copy would kill and reap the same child a second time.
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Reads the whole file afresh on each call; before the child has created it, the result is an
    // empty string.
    std::string log() const {
        std::ifstream in(log_);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    // The wait status once the process has ended within `limit`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // Polls before checking the deadline, so even a zero limit looks once. On timeout the
        // result is empty and the call may be repeated; after an exit, later calls return the
        // stored status.
        while (!status_) {
            int s = 0;
            if (::waitpid(pid_, &s, WNOHANG) == pid_) {
                status_ = s;
                break;
            }
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::optional<int> status_;
};

}  // namespace orvane::speech_server::test
