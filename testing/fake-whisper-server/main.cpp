// fake-whisper-server: a stand-in for whisper.cpp's `whisper-server` in tests.
// It takes the real program's command line so that it can be configured as
// the whisper binary and started by the code under test.
//
// Arguments of the real server:
//   --host H           address to listen on (default 127.0.0.1)
//   --port P           port to listen on (default 8080; 0 picks a free one)
//   -m, --model FILE   model file; recorded, not read
//   any other option   accepted and ignored; a following word that does not
//                      begin with '-' is taken as its value
//
// Test switches:
//   --ignore-sigterm          ignore SIGTERM (only SIGKILL ends it)
//   --exit-after MS STATUS    exit with STATUS MS milliseconds after start
//   --record-fds FILE         once listening, write every open descriptor as
//                             "<fd> <target>" lines to FILE (atomically, so a
//                             test can wait for the file to appear)
//
// HTTP: every request is answered and the connection closed. GET gets 200
// with a short text/html page, POST gets 200 with {"text":""}, anything else
// 404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string model;
    bool ignore_sigterm = false;
    std::optional<std::chrono::milliseconds> exit_after;
    int exit_status = 0;
    std::string record_fds;
};

Options parse_options(int argc, char** argv) {
    Options o;
    std::vector<std::string> a(argv + 1, argv + argc);
    auto value = [&](std::size_t& i) -> std::string {
        if (i + 1 >= a.size()) throw std::runtime_error("missing value for " + a[i]);
        return a[++i];
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string& arg = a[i];
        if (arg == "--host") {
            o.host = value(i);
        } else if (arg == "--port") {
            o.port = std::stoi(value(i));
        } else if (arg == "-m" || arg == "--model") {
            o.model = value(i);
        } else if (arg == "--ignore-sigterm") {
            o.ignore_sigterm = true;
        } else if (arg == "--exit-after") {
            o.exit_after = std::chrono::milliseconds(std::stol(value(i)));
            o.exit_status = std::stoi(value(i));
        } else if (arg == "--record-fds") {
            o.record_fds = value(i);
        } else if (i + 1 < a.size() && !a[i + 1].empty() && a[i + 1][0] != '-') {
            ++i;  // an option of the real server with its value
        }
    }
    return o;
}

void record_fds(const std::string& file) {
    const fs::path tmp = file + ".tmp";
    {
        std::ofstream out(tmp);
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto target = fs::read_symlink(entry.path(), ec);
            out << entry.path().filename().string() << ' ' << (ec ? std::string("?") : target.string()) << '\n';
        }
    }
    fs::rename(tmp, file);
}

int listen_on(const Options& o) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad host " + o.host);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        throw std::runtime_error("cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " +
                                 std::strerror(errno));
    }
    return fd;
}

// Reads one request (head and Content-Length body) and answers it.
void serve_connection(int conn) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t body_length = 0;
    const std::string head = data.substr(0, head_end);
    for (std::size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
        const std::string line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
        if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
            body_length = std::stoul(line.substr(15));
        }
    }
    while (data.size() < head_end + 4 + body_length) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string method = head.substr(0, head.find(' '));
    std::string status = "200 OK", type = "text/html", body = "<html><body>fake-whisper-server</body></html>";
    if (method == "POST") {
        type = "application/json";
        body = "{\"text\":\"\"}";
    } else if (method != "GET") {
        status = "404 Not Found";
        type = "text/plain";
        body = "not found";
    }
    const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                              "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse_options(argc, argv);
        if (o.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
        const auto start = std::chrono::steady_clock::now();
        const int listener = listen_on(o);
        if (!o.record_fds.empty()) record_fds(o.record_fds);
        std::printf("fake-whisper-server listening on %s:%d\n", o.host.c_str(), o.port);
        std::fflush(stdout);
        for (;;) {
            int timeout = -1;
            if (o.exit_after) {
                const auto left = *o.exit_after - (std::chrono::steady_clock::now() - start);
                if (left <= std::chrono::milliseconds(0)) return o.exit_status;
                timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, timeout) <= 0) continue;
            const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            serve_connection(conn);
            ::close(conn);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-whisper-server: %s\n", e.what());
        return 1;
    }
}
