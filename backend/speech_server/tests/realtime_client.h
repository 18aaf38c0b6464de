#pragma once
// A blocking client of /v1/realtime for the tests, and the base64 its
// append events carry; a read that waits too long fails.
#include "speech_server/json_body.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvane::speech_server::test {

inline std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[v >> s & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

class RealtimeClient {
public:
    // To `server` (loopback unless given) from `source` (any address unless
    // given; the thread must be in that address's network namespace).
    explicit RealtimeClient(std::uint16_t port, const std::string& source = "", const std::string& server = "127.0.0.1")
        : socket_(ioc_) {
        auto& tcp = socket_.next_layer();
        if (!source.empty()) {
            tcp.open(boost::asio::ip::tcp::v4());
            tcp.bind({boost::asio::ip::make_address(source), 0});
        }
        tcp.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(server), port));
        timeval limit{20, 0};
        ::setsockopt(tcp.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        socket_.handshake(server, "/v1/realtime");
    }
    void send(const Json& event) { send_text(event.dump()); }
    void send_text(const std::string& text) {
        socket_.text(true);
        socket_.write(boost::asio::buffer(text));
    }
    void send_binary(const std::string& bytes) {
        socket_.binary(true);
        socket_.write(boost::asio::buffer(bytes));
    }
    // One append event with all of `pcm`.
    void append(std::string_view pcm) { send(Json{{"type", "input_audio_buffer.append"}, {"audio", base64(pcm)}}); }
    // Streams `pcm` in 20 ms chunks at `rate`.
    void stream(std::string_view pcm, int rate = 24000) {
        const std::size_t chunk = static_cast<std::size_t>(rate) / 50 * 2;
        for (std::size_t at = 0; at < pcm.size(); at += chunk) append(pcm.substr(at, chunk));
    }
    Json next() {
        boost::beast::flat_buffer buffer;
        socket_.read(buffer);
        return Json::parse(boost::beast::buffers_to_string(buffer.data()));
    }
    // Events up to and including the first of `type`.
    std::vector<Json> until(const std::string& type) {
        std::vector<Json> out;
        do out.push_back(next());
        while (out.back()["type"] != type);
        return out;
    }
    // The first event of `type`, or the first error event before it.
    Json until_or_error(const std::string& type) {
        for (;;) {
            Json e = next();
            if (e["type"] == type || e["type"] == "error") return e;
        }
    }
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& socket() { return socket_; }

private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_;
};

}  // namespace orvane::speech_server::test
