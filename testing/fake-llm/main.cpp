// fake-llm: a stand-in for an Ollama-compatible language-model server in tests.
//
//   fake-llm --port-file FILE [--host 127.0.0.1] [--port 0] [--script FILE]
//            [--record FILE] [--tls-cert PEM --tls-key PEM]
//
// Once listening it writes its port to --port-file (atomically, so a test can
// wait for the file). With --tls-cert and --tls-key it speaks HTTPS only.
//
// The script is a JSON object {"routes": {"METHOD /path": reply or [replies]},
// "generation": g}. It is read again for a request whenever the file has
// changed (a test rewrites it atomically); a new "generation" starts every
// route's count afresh. A route's replies are used in order and the last one
// repeats; a request for a route without replies gets 404
// {"error": "not scripted"}. A reply:
//   "status"        status code (200)
//   "content_type"  ("application/json"); "headers": further {name: value}
//   "delay_ms"      pause before the status line
//   "hang"          true: read the request and never answer
//   "drop"          true: read the request and close the connection
//   "body" | "json" | "body_fill" | "file"
//                   a text, a JSON value, N bytes of "a", or a file's bytes
//                   (read with the script), sent with a length
//   "content_length" the length announced for that body instead of its own
//                   (with "ending": "cut" or "hang" a short or long body)
//   "chunks"        texts sent with chunked transfer coding, "pause_ms" apart
//   "endless"       true: a chunked body of "a" that never ends (until the
//                   client goes away), 64 KiB chunks sent as fast as the
//                   client reads; or {"text": T, "pause_ms": P}: chunks of T,
//                   P ms apart (a body that trickles in for ever)
//   "ending"        after the body or chunks: "complete" (default), "hang"
//                   (stay open and silent) or "cut" (close: a broken reply)
//   "openai_chat"   {"tokens": [...], "repeat": N, "model": M}: an OpenAI chat
//                   completion of the tokens (repeated N times); as an event
//                   stream, one event per token "pause_ms" apart and then
//                   "data: [DONE]", when the request body's "stream" is true
//                   (or any other value that is not false-like).
//                   The model is the request's "model", else M.
//   "ollama_chat"   Ollama's /api/chat: NDJSON chunks with their own pauses,
//                   tool calls, broken lines, stalls and cuts, or one whole
//                   answer for "stream": false (see ollama_chat.h).
//
// --record appends one JSON line per request as soon as it is read:
//   {"connection": n, "method", "target", "headers": [[name, value], ...], "body"},
// one line {"connection": n, "sent_chunk": i, "sent_ns": CLOCK_MONOTONIC}
// after chunk i of a chunked reply has left, and one line {"closed": n} once
// connection n is closed.
#include "fake_http.h"
#include "ollama_chat.h"
#include "script.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using fake_llm::Json;
using fake_llm::ChatReply;
using fake_llm::Reply;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string port_file, script, record, tls_cert, tls_key;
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
        else if (arg == "--port") o.port = static_cast<unsigned short>(std::stoi(value()));
        else if (arg == "--port-file") o.port_file = value();
        else if (arg == "--script") o.script = value();
        else if (arg == "--record") o.record = value();
        else if (arg == "--tls-cert") o.tls_cert = value();
        else if (arg == "--tls-key") o.tls_key = value();
        else throw std::runtime_error("unknown argument " + arg);
    }
    if (o.port_file.empty()) throw std::runtime_error("--port-file is required");
    if (o.tls_cert.empty() != o.tls_key.empty()) throw std::runtime_error("--tls-cert and --tls-key go together");
    return o;
}

class Recorder {
public:
    explicit Recorder(const std::string& file) {
        if (!file.empty()) out_.open(file, std::ios::app);
    }
    void write(const Json& line) {
        if (!out_.is_open()) return;
        std::lock_guard lock(mutex_);
        out_ << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
        out_.flush();
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

std::string chunk(const std::string& data) {
    std::ostringstream s;
    s << std::hex << data.size() << "\r\n" << data << "\r\n";
    return s.str();
}

Json chat_chunk(const std::string& model, const Json& delta, const Json& finish) {
    return Json{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 0}, {"model", model},
                {"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// Turns an "openai_chat" reply into its body or its events for this request.
void generate_chat(Reply& r, const std::string& request_body) {
    const Json request = Json::parse(request_body, nullptr, false);
    const bool stream = request.is_object() && request.contains("stream") && truthy(request["stream"]);
    std::string model = r.openai_chat.value("model", std::string("fake-model"));
    if (request.is_object() && request.contains("model") && request["model"].is_string()) model = request["model"];
    std::vector<std::string> tokens;
    const int repeat = r.openai_chat.value("repeat", 1);
    for (int i = 0; i < repeat; ++i) {
        for (const Json& t : r.openai_chat.value("tokens", Json::array())) tokens.push_back(t.get<std::string>());
    }
    if (!stream) {
        std::string content;
        for (const auto& t : tokens) content += t;
        const Json message = {{"role", "assistant"}, {"content", content}};
        r.body = Json{{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", 0}, {"model", model},
                      {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
                      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", tokens.size()}, {"total_tokens", tokens.size() + 1}}}}
                     .dump();
        return;
    }
    r.content_type = "text/event-stream";
    r.chunks.clear();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Json delta = {{"content", tokens[i]}};
        if (i == 0) delta = {{"role", "assistant"}, {"content", tokens[i]}};
        r.chunks.push_back({i == 0 ? std::chrono::milliseconds(0) : r.pause, "data: " + chat_chunk(model, delta, nullptr).dump() + "\n\n"});
    }
    r.chunks.push_back({r.pause, "data: " + chat_chunk(model, Json::object(), "stop").dump() + "\n\n"});
    r.chunks.push_back({r.pause, "data: [DONE]\n\n"});
}

// Turns an "ollama_chat" reply into its body or its NDJSON chunks.
void generate_ollama_chat(Reply& r, const std::string& request_body) {
    ChatReply chat = fake_llm::ollama_chat_reply(r.ollama_chat, request_body);
    if (chat.body) {
        r.body = std::move(chat.body);
        return;
    }
    r.body.reset();
    r.content_type = "application/x-ndjson";
    r.chunks = std::move(chat.chunks);
    r.ending = chat.ending;
}

template <class Stream>
void wait_for_close(Stream& stream) {
    char byte;
    boost::system::error_code ec;
    while (!ec) asio::read(stream, asio::buffer(&byte, 1), ec);
}

template <class Stream>
void serve(Stream& stream, tcp::socket& socket, fake_llm::Script& script, Recorder& recorder, int connection) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(std::uint64_t{1} << 32);
        boost::system::error_code ec;
        http::read(stream, buffer, parser, ec);
        if (ec) return;
        const auto& req = parser.get();
        Json headers = Json::array();
        for (const auto& f : req) headers.push_back(Json::array({std::string(f.name_string()), std::string(f.value())}));
        const std::string target(req.target());
        const std::string path = target.substr(0, target.find('?'));
        recorder.write(Json{{"connection", connection}, {"method", std::string(req.method_string())},
                            {"target", target}, {"headers", headers}, {"body", req.body()}});

        std::optional<Reply> scripted = script.next(std::string(req.method_string()), path);
        Reply r;
        if (scripted) {
            r = *scripted;
        } else {
            r.status = 404;
            r.body = R"({"error": "not scripted"})";
        }
        if (!r.openai_chat.is_null()) generate_chat(r, req.body());
        if (!r.ollama_chat.is_null()) generate_ollama_chat(r, req.body());
        if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
        if (r.drop) return;
        if (r.hang_before_reply) {
            wait_for_close(stream);
            return;
        }
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                           std::string(http::obsolete_reason(static_cast<http::status>(r.status))) + "\r\n";
        head += "Content-Type: " + r.content_type + "\r\n";
        for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
        const bool chunked = !r.chunks.empty() || !r.body || r.endless;
        if (chunked) head += "Transfer-Encoding: chunked\r\n\r\n";
        else head += "Content-Length: " + std::to_string(r.content_length.value_or(r.body->size())) + "\r\n\r\n";
        asio::write(stream, asio::buffer(head), ec);
        if (ec) return;
        if (r.endless) {
            const std::string block = chunk(r.endless_text);
            while (!ec) {
                asio::write(stream, asio::buffer(block), ec);
                if (r.endless_pause.count() > 0) std::this_thread::sleep_for(r.endless_pause);
            }
            return;
        }
        if (chunked) {
            for (std::size_t i = 0; i < r.chunks.size(); ++i) {
                const auto& c = r.chunks[i];
                if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
                if (c.bytes.empty()) continue;  // "0\r\n\r\n" would end the body
                asio::write(stream, asio::buffer(chunk(c.bytes)), ec);
                if (ec) return;
                recorder.write(Json{{"connection", connection}, {"sent_chunk", i}, {"sent_ns", monotonic_ns()}});
            }
        } else {
            asio::write(stream, asio::buffer(*r.body), ec);
            if (ec) return;
        }
        if (r.ending == fake_llm::Ending::hang) {
            wait_for_close(stream);
            return;
        }
        if (r.ending == fake_llm::Ending::cut) {
            socket.close(ec);
            return;
        }
        if (chunked) asio::write(stream, asio::buffer(std::string("0\r\n\r\n")), ec);
        if (ec || !req.keep_alive()) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse_options(argc, argv);
        fake_llm::Script script(o.script);
        Recorder recorder(o.record);

        std::optional<asio::ssl::context> tls;
        if (!o.tls_cert.empty()) {
            tls.emplace(asio::ssl::context::tls_server);
            tls->use_certificate_chain_file(o.tls_cert);
            tls->use_private_key_file(o.tls_key, asio::ssl::context::pem);
        }

        asio::io_context ioc;
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address(o.host), o.port));
        fake_http::write_file_atomically(o.port_file, std::to_string(acceptor.local_endpoint().port()) + "\n");
        std::atomic<int> connections{0};
        for (;;) {
            tcp::socket socket(ioc);
            acceptor.accept(socket);
            const int id = ++connections;
            std::thread([socket = std::move(socket), &script, &recorder, &tls, id]() mutable {
                try {
                    boost::system::error_code ec;
                    socket.set_option(tcp::no_delay(true), ec);
                    if (tls) {
                        asio::ssl::stream<tcp::socket&> stream(socket, *tls);
                        stream.handshake(asio::ssl::stream_base::server, ec);
                        if (!ec) serve(stream, socket, script, recorder, id);
                    } else {
                        serve(socket, socket, script, recorder, id);
                    }
                } catch (const std::exception& e) {
                    std::cerr << "fake-llm: connection " << id << ": " << e.what() << '\n';
                }
                // Closed before it is recorded, so a test that sees the line
                // also sees the connection gone.
                boost::system::error_code ignored;
                socket.close(ignored);
                recorder.write(Json{{"closed", id}});
            }).detach();
        }
    } catch (const std::exception& e) {
        std::cerr << "fake-llm: " << e.what() << '\n';
        return 1;
    }
}
