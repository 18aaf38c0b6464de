#include "orvane/testing/loopback_server.h"

#include "orvane/testing/child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvane::testing {
namespace {

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string tail_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

LoopbackServer::LoopbackServer(std::vector<std::string> argv, std::uint16_t port,
                               const std::filesystem::path& log_file, std::chrono::milliseconds startup)
    : port_(port) {
    pid_ = spawn_logged(argv, log_file, {}, LogFile::truncate);
    const auto deadline = std::chrono::steady_clock::now() + startup;
    while (!accepts(port_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error(argv[0] + " ended before listening:\n" + tail_of(log_file));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error(argv[0] + " did not listen in time:\n" + tail_of(log_file));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    end_process(pid_, grace);
    pid_ = -1;
}

}  // namespace orvane::testing
