#include "fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace fake_http {
namespace {

std::string reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

std::optional<Request> read_request(int fd) {
    std::string data;
    char buf[16384];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > 1024 * 1024) return std::nullopt;
    }
    Request r;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    std::string version;
    first >> r.method >> r.target >> version;
    r.path = r.target.substr(0, r.target.find('?'));
    std::size_t length = 0;
    while (std::getline(head, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        r.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        if (strcasecmp(r.headers.back().first.c_str(), "content-length") == 0) length = std::stoul(r.headers.back().second);
    }
    r.body = data.substr(head_end + 4);
    while (r.body.size() < length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        r.body.append(buf, static_cast<std::size_t>(n));
    }
    return r;
}

// Returns whether the client knows where the body ends, so it may close first.
bool write_reply(int fd, const Reply& reply) {
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.never) {
        char buf[256];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        return false;
    }
    // A file is streamed from disk block by block, so that large model files
    // cost neither memory nor a wait before the first byte.
    std::ifstream file;
    std::uint64_t size = reply.body.size();
    if (reply.file) {
        file.open(*reply.file, std::ios::binary);
        std::error_code ec;
        size = file ? fs::file_size(*reply.file, ec) : 0;
        if (ec) size = 0;
    }
    const std::int64_t announced = reply.content_length.value_or(static_cast<std::int64_t>(size));
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
    head += "Content-Type: " + reply.content_type + "\r\n";
    if (announced >= 0) head += "Content-Length: " + std::to_string(announced) + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!send_all(fd, head.data(), head.size())) return false;
    std::uint64_t limit = std::min(reply.truncate_after.value_or(size), size);
    std::vector<char> block(reply.file ? std::max<std::size_t>(reply.chunk_size, 1) : 0);
    for (std::uint64_t sent = 0; sent < limit;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(reply.chunk_size, 1), limit - sent));
        const char* data = reply.body.data() + sent;
        if (reply.file) {
            if (!file.read(block.data(), static_cast<std::streamsize>(n))) return false;  // the file shrank
            data = block.data();
        }
        if (!send_all(fd, data, n)) return false;
        sent += n;
        if (reply.chunk_delay.count() > 0 && sent < limit) std::this_thread::sleep_for(reply.chunk_delay);
    }
    return announced >= 0 && limit == static_cast<std::uint64_t>(announced);
}

// Lets the client close first, as clients do once they have the whole
// reply: the closed connection then waits out TIME_WAIT on the client's
// port, not on this server's, which a restarted server must bind again.
void await_client_close(int fd) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 2000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

}  // namespace

std::optional<std::string> Request::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
}

Reply reply_from_script(const nlohmann::json& s, const fs::path& base_dir) {
    Reply r;
    if (!s.is_object()) return r;
    r.status = s.value("status", 200);
    if (s.contains("json")) {
        r.body = s["json"].dump();
        r.content_type = "application/json";
    }
    if (s.contains("body")) r.body = s["body"].get<std::string>();
    if (s.contains("file")) {
        fs::path f = s["file"].get<std::string>();
        r.file = f.is_absolute() ? f : base_dir / f;
        r.content_type = "application/octet-stream";
    }
    if (s.contains("content_type")) r.content_type = s["content_type"].get<std::string>();
    if (s.contains("content_length")) r.content_length = s["content_length"].get<std::int64_t>();
    if (s.contains("truncate_after")) r.truncate_after = s["truncate_after"].get<std::uint64_t>();
    r.delay = std::chrono::milliseconds(s.value("delay_ms", 0));
    r.chunk_delay = std::chrono::milliseconds(s.value("chunk_delay_ms", 0));
    r.chunk_size = s.value("chunk_size", r.chunk_size);
    r.never = s.value("never", false);
    if (s.contains("headers")) {
        for (const auto& [k, v] : s["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
    }
    if (s.contains("redirect")) {
        r.status = s.value("status", 302);
        r.headers.emplace_back("Location", s["redirect"].get<std::string>());
    }
    return r;
}

Server::Server(const std::string& host, int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad host " + host);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

Server::~Server() {
    if (listener_ >= 0) ::close(listener_);
}

void Server::run(const Handler& handler) {
    for (;;) {
        const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::thread([conn, &handler] {
            try {
                if (auto request = read_request(conn); request && write_reply(conn, handler(*request))) {
                    await_client_close(conn);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "fake_http: %s\n", e.what());
            }
            ::shutdown(conn, SHUT_WR);
            ::close(conn);
        }).detach();
    }
}

void append_json_line(const fs::path& file, const nlohmann::json& line) {
    static std::mutex m;
    std::lock_guard lock(m);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << line.dump() << '\n';
}

void write_file_atomically(const fs::path& file, const std::string& text) {
    const fs::path tmp = file.string() + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(tmp, file);
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace fake_http
