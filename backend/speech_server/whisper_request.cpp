/*
 * Sends one WAV recording to the internal whisper server as a multipart POST and turns the JSON
 * reply into plain text. request_whisper_server() puts the parts together: multipart_envelope()
 * makes the bytes before and after the audio, a Connection carries them with the audio in between,
 * and transcript_from_reply() checks and joins the segments. The audio itself is not copied into a
 * request buffer on this path; build_multipart_body() makes that full copy for callers that want
 * it. Each request opens its own connection, and failures come out as exceptions.
 */
#include "speech_server/whisper_request.h"

#include "orvane/common/json_limits.h"
#include "orvane/common/unicode_text.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace orvane::speech_server {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kReplyExcerpt = 500;

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A blocking exchange on a non-blocking socket: every wait has its own limit.
class Connection {
public:
    Connection(const std::string& host, std::int64_t port, std::chrono::milliseconds wait_limit)
        : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), wait_limit_(wait_limit) {
        if (socket_.get() < 0) throw_errno(errno, "socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        // Numeric IPv4 addresses only; a host name is refused here. The port is checked after the
        // cast, but before the address is used.
        if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
            throw std::invalid_argument("Invalid whisper-server address " + host + ":" + std::to_string(port));
        }
        // The request leaves in several pieces; without TCP_NODELAY the small last one could be
        // held back until the peer acknowledges the audio.
        const int one = 1;
        ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            if (errno != EINPROGRESS) throw_errno(errno, "connect to whisper-server");
            wait(POLLOUT, "connect to whisper-server");
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw_errno(errno, "getsockopt");
            if (err != 0) throw_errno(err, "connect to whisper-server");
        }
    }

    void send_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                wait(POLLOUT, "send to whisper-server");
                continue;
            }
            if (n < 0) throw_errno(errno, "send to whisper-server");
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The file's bytes straight from the page cache to the socket.
    void send_file(int fd, std::uint64_t size) {
        off_t offset = 0;
        while (static_cast<std::uint64_t>(offset) < size) {
            // At most 1 GiB per call; sendfile() moves offset forward by what it sent, so a
            // partial send resumes at the right place.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - static_cast<std::uint64_t>(offset), 1u << 30));
            const ssize_t n = ::sendfile(socket_.get(), fd, &offset, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                wait(POLLOUT, "send to whisper-server");
                continue;
            }
            if (n < 0) throw_errno(errno, "send to whisper-server");
            // The file has shrunk since its size was taken. The announced Content-Length can no
            // longer be met, so the request is given up.
            if (n == 0) throw std::runtime_error("The WAV file ended early while it was being sent");
        }
    }

    // Reads one reply to its end as its framing says (length, chunks or close).
    http::response<http::string_body> read_reply() {
        http::response_parser<http::string_body> parser;
        // Long recordings give long replies, so the parser's built-in body limit is lifted; the
        // header keeps a limit of 64 KiB.
        parser.body_limit(boost::none);
        parser.header_limit(64 * 1024);
        // Lets one put() go on from the header into the body instead of stopping between them.
        parser.eager(true);
        std::string pending;
        char block[65536];
        for (;;) {
            const ssize_t n = ::recv(socket_.get(), block, sizeof block, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                wait(POLLIN, "read from whisper-server");
                continue;
            }
            if (n < 0) throw_errno(errno, "read from whisper-server");
            boost::beast::error_code ec;
            if (n == 0) {
                // A close is the regular end of a reply without length or chunks. Inside a counted
                // or chunked body it is an error.
                parser.put_eof(ec);
                if (ec) throw std::system_error(ECONNRESET, std::generic_category(),
                                                "whisper-server closed the connection before the reply was complete");
                break;
            }
            pending.append(block, static_cast<std::size_t>(n));
            while (!pending.empty() && !parser.is_done()) {
                const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
                // What the parser did not use, such as half a header line, stays in pending and is
                // offered again with the next bytes.
                pending.erase(0, used);
                if (ec == http::error::need_more) break;
                if (ec) throw std::runtime_error("Malformed reply from whisper-server: " + ec.message());
                if (used == 0) break;
            }
            // Without this, a peer that keeps the connection open after its reply would leave the
            // loop waiting until the limit.
            if (parser.is_done()) break;
        }
        return parser.release();
    }

private:
    // The limit starts anew with each call, so it bounds a silence, not the whole exchange: a
    // reply that trickles in can take longer in total. An error on the socket also counts as ready
    // and shows up in the next call.
    void wait(short events, const char* what) {
        for (;;) {
            pollfd p{socket_.get(), events, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(wait_limit_.count()));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) throw_errno(errno, what);
            if (rc == 0) throw std::system_error(ETIMEDOUT, std::generic_category(), std::string(what) + " timed out");
            return;
        }
    }

    Descriptor socket_;
    std::chrono::milliseconds wait_limit_;
};

std::string default_boundary() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    return "----Quorvel" + std::to_string(ms);
}

std::string text_field(const std::string& boundary, const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// An empty list passes and leads to an empty transcript. The checks must come before
// transcript_from_reply() reads the texts, which takes their presence and type for granted.
bool all_segments_have_text(const Json& reply) {
    if (!reply.is_object()) return false;
    const auto segments = reply.find("segments");
    if (segments == reply.end() || !segments->is_array()) return false;
    for (const Json& s : *segments) {
        if (!s.is_object()) return false;
        const auto text = s.find("text");
        if (text == s.end() || !text->is_string()) return false;
    }
    return true;
}

}  // namespace

// No language or an empty one gives the configured default, unchanged. An explicit "auto", or
// blanks alone, gives nullopt and not the default; " DE " gives "de".
std::optional<std::string> normalize_language(const ServerConfig& config, const std::optional<std::string>& language) {
    if (!language || language->empty()) {
        if (config.DEFAULT_LANGUAGE.empty()) return std::nullopt;
        return config.DEFAULT_LANGUAGE;
    }
    std::string code = orvane::common::py_lower(orvane::common::py_strip(*language));
    if (code.empty() || code == "auto") return std::nullopt;
    return code;
}

std::string normalize_transcript_text(std::string_view text) {
    std::string t(text);
    for (char& c : t) if (c == '\n') c = ' ';
    t = orvane::common::py_strip(t);
    // The marker counts only when it is the whole text; next to other words it stays in.
    if (t == "[BLANK_AUDIO]") return {};
    std::string out;
    // Runs of blanks shrink to one: "Guten   Tag" comes out as "Guten Tag".
    for (const std::string& word : orvane::common::py_split(t)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

MultipartEnvelope multipart_envelope(const std::optional<std::string>& language, const std::optional<std::string>& prompt,
                                     std::string boundary) {
    MultipartEnvelope e;
    e.boundary = boundary.empty() ? default_boundary() : std::move(boundary);
    e.head = "--" + e.boundary +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
    // This line break ends the audio part; it belongs to the boundary that follows and not to the
    // file.
    e.tail = "\r\n";
    e.tail += text_field(e.boundary, "language", language && !language->empty() ? *language : "auto");
    if (prompt && !prompt->empty()) e.tail += text_field(e.boundary, "prompt", *prompt);
    // transcript_from_reply() needs the "segments" list, which this format carries.
    e.tail += text_field(e.boundary, "response_format", "verbose_json");
    e.tail += "--" + e.boundary + "--\r\n";
    return e;
}

MultipartBody build_multipart_body(std::string_view audio_wav, const std::optional<std::string>& language,
                                   const std::optional<std::string>& prompt) {
    MultipartEnvelope e = multipart_envelope(language, prompt);
    MultipartBody b;
    b.body.reserve(e.head.size() + audio_wav.size() + e.tail.size());
    b.body.append(e.head).append(audio_wav).append(e.tail);
    b.boundary = std::move(e.boundary);
    return b;
}

std::string transcript_from_reply(unsigned status, std::string_view body) {
    // Done before parsing, so the JSON reader and the error messages work on valid UTF-8.
    const std::string text = orvane::common::utf8_replace_invalid(body);
    if (status != 200) {
        throw std::runtime_error("whisper-server returned " + std::to_string(status) + ": " +
                                 orvane::common::codepoint_prefix(text, kReplyExcerpt));
    }
    const Json reply = orvane::common::parse_json<Json>(text);
    if (!all_segments_have_text(reply)) {
        throw std::runtime_error("Unexpected whisper-server response: " + orvane::common::codepoint_prefix(text, kReplyExcerpt));
    }
    std::string joined;
    // Joined without a separator: " Guten" and " Tag" give " Guten Tag", and the normalising takes
    // off the leading blank.
    for (const Json& s : reply["segments"]) joined += s["text"].get_ref<const std::string&>();
    return normalize_transcript_text(joined);
}

std::string request_whisper_server(const ServerConfig& config, WhisperEngine& engine, const WavSource& audio_wav,
                                   const std::optional<std::string>& language, const std::optional<std::string>& prompt,
                                   const Json& vad_config) {
    // Held until the function returns, so it covers the exchange and the reading of the reply.
    const auto use = engine.begin_request(vad_config);
    const MultipartEnvelope envelope = multipart_envelope(language, prompt);

    std::optional<Descriptor> file;
    std::uint64_t wav_size = 0;
    if (const auto* bytes = std::get_if<std::string_view>(&audio_wav)) {
        wav_size = bytes->size();
    } else {
        const auto& path = std::get<std::filesystem::path>(audio_wav);
        // Opened before the connection is made, so an unreadable file fails without a request
        // being started.
        file.emplace(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file->get() < 0) throw_errno(errno, "open " + path.string());
        struct stat st{};
        if (::fstat(file->get(), &st) != 0) throw_errno(errno, "stat " + path.string());
        wav_size = static_cast<std::uint64_t>(st.st_size);
    }
    // Counts the body alone: 150 bytes of head, 32000 of audio and 300 of tail give 32450. A wrong
    // sum would leave the server waiting or cut the form short.
    const std::uint64_t length = envelope.head.size() + wav_size + envelope.tail.size();
    const std::string host = config.WHISPER_SERVER_HOST + ":" + std::to_string(config.WHISPER_SERVER_PORT);
    const std::string request_head = "POST /inference HTTP/1.1\r\nHost: " + host +
                                     "\r\nAccept-Encoding: identity\r\nContent-Type: multipart/form-data; boundary=" +
                                     envelope.boundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";

    http::response<http::string_body> reply;
    {
        // A negative setting becomes 0, which makes any needed wait time out at once; poll() would
        // take a negative limit as endless.
        Connection c(config.WHISPER_SERVER_HOST, config.WHISPER_SERVER_PORT,
                     std::chrono::seconds(std::max<std::int64_t>(config.WHISPER_SERVER_REQUEST_TIMEOUT_S, 0)));
        c.send_all(request_head + envelope.head);
        if (const auto* bytes = std::get_if<std::string_view>(&audio_wav)) c.send_all(*bytes);
        else c.send_file(file->get(), wav_size);
        c.send_all(envelope.tail);
        reply = c.read_reply();
    }  // closed here, by this side first
    return transcript_from_reply(reply.result_int(), reply.body());
}

}  // namespace orvane::speech_server
