// fake-llm-chat: the streamed "/api/chat" of an Ollama-compatible server,
// for the call dialog's tests and benchmark.
//
//   fake-llm-chat --port-file FILE [--host 127.0.0.1] [--port 0]
//                 [--script FILE] [--record FILE]
//
// Once listening it writes its port to --port-file (atomically). The script
// is re-read for every request, so a test can change it between requests:
// {"routes": {"METHOD /path": reply or [replies]}, "generation": n}; a
// route's replies are used in order and the last one repeats; a new
// "generation" starts the counts again. A reply:
//   "status" (200), "delay_ms" before the status line,
//   "hang": true      read the request, never answer
//   "drop": true      read the request, close at once
//   "json" | "body"   a whole body (JSON value or text) with its length
//   "ollama_chat"     see ollama_chat.h
// An unscripted route gets 404 {"error": "not scripted"}.
//
// --record appends one JSON line per request as soon as it is read,
// {"connection", "method", "target", "headers", "body"}, one line
// {"connection", "sent_chunk": i, "sent_ns": CLOCK_MONOTONIC} after chunk i
// left, and {"closed": n} when connection n ends.
#include "ollama_chat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using fake_llm_chat::Json;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string port_file, script, record;
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + arg);
            return argv[++i];
        };
        if (arg == "--host") o.host = value();
        else if (arg == "--port") o.port = std::stoi(value());
        else if (arg == "--port-file") o.port_file = value();
        else if (arg == "--script") o.script = value();
        else if (arg == "--record") o.record = value();
        else throw std::runtime_error("unknown argument " + arg);
    }
    if (o.port_file.empty()) throw std::runtime_error("--port-file is required");
    return o;
}

std::mutex g_record_mutex;
std::string g_record;
std::mutex g_script_mutex;
std::string g_script;
std::map<std::string, std::size_t> g_used;
Json g_generation;

void record(const Json& line) {
    if (g_record.empty()) return;
    std::lock_guard lock(g_record_mutex);
    std::ofstream out(g_record, std::ios::app);
    out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

std::optional<Json> next_reply(const std::string& route) {
    std::lock_guard lock(g_script_mutex);
    if (g_script.empty()) return std::nullopt;
    std::ifstream in(g_script);
    const Json script = Json::parse(in, nullptr, false);
    if (script.is_discarded() || !script.contains("routes")) return std::nullopt;
    if (script.value("generation", Json()) != g_generation) {  // a rewritten script starts its counts again
        g_generation = script.value("generation", Json());
        g_used.clear();
    }
    auto it = script["routes"].find(route);
    if (it == script["routes"].end()) return std::nullopt;
    if (!it->is_array()) return *it;
    if (it->empty()) return std::nullopt;
    std::size_t& used = g_used[route];
    const Json reply = (*it)[std::min(used, it->size() - 1)];
    ++used;
    return reply;
}

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void wait_for_close(int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Request {
    std::string method, target, body;
    Json headers = Json::array();
};

std::optional<Request> read_request(int fd) {
    std::string data;
    char buf[4096];
    std::size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
    }
    Request r;
    std::istringstream head(data.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> r.method >> r.target;
    std::size_t length = 0;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (lower(name) == "content-length") length = std::stoul(value);
        r.headers.push_back(Json::array({name, value}));
    }
    r.body = data.substr(header_end + 4);
    while (r.body.size() < length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        r.body.append(buf, static_cast<std::size_t>(n));
    }
    return r;
}

std::string status_line(int status) {
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 500 ? "Internal Server Error"
                                                                          : status == 503 ? "Service Unavailable" : "Status";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

std::string http_chunk(const std::string& data) {
    std::ostringstream s;
    s << std::hex << data.size() << "\r\n" << data << "\r\n";
    return s.str();
}

void serve(int fd, int connection) {
    const std::optional<Request> req = read_request(fd);
    if (!req) return;
    record(Json{{"connection", connection}, {"method", req->method}, {"target", req->target},
                {"headers", req->headers}, {"body", req->body}});
    const std::string path = req->target.substr(0, req->target.find('?'));
    const std::optional<Json> reply = next_reply(req->method + " " + path);
    if (!reply) {
        const std::string body = R"({"error": "not scripted"})";
        send_all(fd, status_line(404) + "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        return;
    }
    const int status = reply->value("status", 200);
    if (const int delay = reply->value("delay_ms", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (reply->value("drop", false)) return;
    if (reply->value("hang", false)) {
        wait_for_close(fd);
        return;
    }
    std::optional<std::string> body;
    fake_llm_chat::ChatReply chat;
    if (reply->contains("json")) body = (*reply)["json"].dump();
    else if (reply->contains("body")) body = (*reply)["body"].get<std::string>();
    else if (reply->contains("ollama_chat")) {
        chat = fake_llm_chat::ollama_chat_reply((*reply)["ollama_chat"], req->body);
        body = chat.body;
    } else body = "";
    if (body) {
        send_all(fd, status_line(status) + "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n" + *body);
        return;
    }
    if (!send_all(fd, status_line(status) +
                          "Content-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) {
        return;
    }
    for (std::size_t i = 0; i < chat.chunks.size(); ++i) {
        const auto& c = chat.chunks[i];
        if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
        if (c.bytes.empty()) continue;
        if (!send_all(fd, http_chunk(c.bytes))) return;
        record(Json{{"connection", connection}, {"sent_chunk", i}, {"sent_ns", monotonic_ns()}});
    }
    switch (chat.ending) {
        case fake_llm_chat::ChatReply::Ending::stall:
            wait_for_close(fd);
            return;
        case fake_llm_chat::ChatReply::Ending::cut:
            return;
        case fake_llm_chat::ChatReply::Ending::complete:
            send_all(fd, "0\r\n\r\n");
            return;
    }
}

void write_port_file(const std::string& file, int port) {
    const std::string tmp = file + ".tmp";
    {
        std::ofstream out(tmp);
        out << port << '\n';
    }
    std::filesystem::rename(tmp, file);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse_options(argc, argv);
        g_script = o.script;
        g_record = o.record;
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(o.port));
        if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad host " + o.host);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
        if (::listen(listener, 64) != 0) throw std::runtime_error("listen failed");
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        write_port_file(o.port_file, ntohs(addr.sin_port));
        std::atomic<int> connections{0};
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            const int id = ++connections;
            std::thread([fd, id] {
                try {
                    serve(fd, id);
                } catch (const std::exception& e) {
                    std::cerr << "fake-llm-chat: connection " << id << ": " << e.what() << '\n';
                }
                ::close(fd);
                record(Json{{"closed", id}});
            }).detach();
        }
    } catch (const std::exception& e) {
        std::cerr << "fake-llm-chat: " << e.what() << '\n';
        return 1;
    }
}
