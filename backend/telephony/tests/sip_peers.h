#pragma once
// Helpers of the SIP tests: outside peers run by process id, a scripted
// loopback PBX, and message builders.
#include "telephony/sip_message.h"
#include "telephony/sip_phone.h"
#include "telephony/udp_socket.h"

#include "process_spawn.h"
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::telephony::testing {

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        rest = rest.substr(colon + 1);
    }
    return false;
}

inline int free_udp_port(const std::string& ip = "127.0.0.1") {
    return UdpSocket::bind(ip, 0).local_address().port;
}

// sipp binds its audio RTP at -mp and its video RTP two ports above, with
// RTCP beside each: a port whose three neighbours above are free as well.
inline int free_sipp_media_port(const std::string& ip = "127.0.0.1") {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int base = free_udp_port(ip);
        if (base > 65531) continue;
        try {
            for (int k = 1; k <= 3; ++k) UdpSocket::bind(ip, base + k);
            return base;
        } catch (const std::exception&) {
            // a neighbour is taken: another base
        }
    }
    throw std::runtime_error("no free media port range for sipp");
}

inline std::string source_dir() {
    const char* s = std::getenv("ORVANE_SOURCE_DIR");
    return s ? s : ".";
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One outside program, its output in a file; killed by its pid if it outlives the test.
class PeerProcess {
public:
    // `stdin_fd`: what the program reads (the caller keeps and closes it); /dev/null when -1.
    PeerProcess(std::vector<std::string> argv, const std::filesystem::path& output, int stdin_fd = -1) {
        out_fd_ = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        null_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = bootstrap::spawn_process({.argv = std::move(argv),
                                         .stdin_fd = stdin_fd >= 0 ? stdin_fd : null_fd_,
                                         .stdout_fd = out_fd_,
                                         .stderr_fd = out_fd_});
    }
    ~PeerProcess() {
        end();
        if (out_fd_ >= 0) ::close(out_fd_);
        if (null_fd_ >= 0) ::close(null_fd_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code, or none when it still runs after `timeout` seconds.
    std::optional<int> wait(double timeout) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return bootstrap::exit_code_of(status);
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    // Ends it: SIGTERM, then SIGKILL after a grace period.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!wait(2.0) && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int null_fd_ = -1;
};

// The bot's account at a PBX on loopback `port` (user "bot", password
// "geheim"), on a free local port.
inline SipAccount bot_account(int port) {
    SipAccount a;
    a.server = "127.0.0.1";
    a.port = port;
    a.user = "bot";
    a.password = "geheim";
    a.local_ip = "127.0.0.1";
    a.local_port = 0;
    return a;
}

inline bool kamailio_available() {
    return on_path("kamailio") || std::filesystem::exists("/usr/sbin/kamailio");
}

// kamailio on the loopback port `port` with the configuration `cfg_template`
// (its @KEY@ marks replaced), files in `dir`; ended by its pid with the result.
inline std::unique_ptr<PeerProcess> start_kamailio(const std::filesystem::path& dir, const std::string& cfg_template,
                                                   const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string cfg = read_text(cfg_template);
    for (const auto& [key, value] : keys) {
        for (auto at = cfg.find(key); at != std::string::npos; at = cfg.find(key)) cfg.replace(at, key.size(), value);
    }
    std::ofstream(dir / "kamailio.cfg") << cfg;
    const std::string binary = std::filesystem::exists("/usr/sbin/kamailio") ? "/usr/sbin/kamailio" : "kamailio";
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{binary, "-f", (dir / "kamailio.cfg").string(), "-DD", "-E", "-Y", dir.string(), "-P",
                                 (dir / "kamailio.pid").string(), "-m", "32", "-M", "4"},
        dir / "kamailio.out");
}

inline std::string sipp_scenario(const std::string& name) {
    return source_dir() + "/backend/telephony/tests/sipp/" + name;
}

// A scripted PBX on a loopback socket: the test reads what the phone sends
// and answers by hand; REGISTERs are answered 200 at once when `auto_register`.
class FakePbx {
public:
    FakePbx() = default;
    int port() const { return peer.port(); }

    // The next SIP message (skipping REGISTERs, which are answered), within `timeout`.
    std::optional<std::pair<SipMessage, std::string>> next(double timeout = 2.0, bool answer_register = true) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (std::chrono::steady_clock::now() < until) {
            if (!peer.socket.wait_readable(0.01)) continue;
            auto got = peer.socket.receive(65535);
            if (!got) continue;
            const std::string text(got->first.begin(), got->first.end());
            auto m = parse_sip(text);
            if (!m) continue;
            last_from = got->second;
            if (answer_register && m->is_request && m->method == "REGISTER") {
                ++registers;
                send(reply(*m, 200, "OK", "", "Contact: " + m->contact + ";expires=" + std::to_string(grant) + "\r\n"));
                continue;
            }
            return std::make_pair(*m, text);
        }
        return std::nullopt;
    }
    // Keeps answering REGISTERs for `seconds`; returns the other messages seen.
    std::vector<SipMessage> drain(double seconds) {
        std::vector<SipMessage> out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (auto m = next(0.05)) out.push_back(m->first);
        }
        return out;
    }
    void send(const std::string& text) { send_to(text, last_from); }
    void send_to(const std::string& text, const UdpAddress& to) {
        peer.socket.send_to(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to.ip, to.port);
    }

    static std::string reply(const SipMessage& m, int status, const std::string& reason, const std::string& to_tag = {},
                             const std::string& extra = {}) {
        std::string out = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
        for (const auto& v : m.vias) out += "Via: " + v + "\r\n";
        out += "From: " + m.from + "\r\nTo: " + m.to + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
        out += "Call-ID: " + m.call_id + "\r\nCSeq: " + std::to_string(m.cseq) + " " + m.cseq_method + "\r\n";
        return out + extra + "Content-Length: 0\r\n\r\n";
    }

    LoopbackPeer peer;
    UdpAddress last_from;
    int grant = 300;
    int registers = 0;
};

inline std::string sdp_offer_body(int media_port, const std::string& payloads, const std::string& ip = "127.0.0.1",
                                  const std::string& direction = "sendrecv") {
    return "v=0\r\no=pbx 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " + ip + "\r\nt=0 0\r\nm=audio " +
           std::to_string(media_port) + " RTP/AVP " + payloads +
           "\r\na=rtpmap:9 G722/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
           "a=rtpmap:101 telephone-event/8000\r\na=" + direction + "\r\n";
}

// An INVITE of the PBX at `pbx_port` to the phone at `phone_port`.
inline std::string invite_text(const std::string& call_id, int pbx_port, int phone_port, const std::string& body,
                               long cseq = 1, const std::string& to_tag = {}, const std::string& from_tag = "pbxtag") {
    std::string out = "INVITE sip:bot@127.0.0.1:" + std::to_string(phone_port) + " SIP/2.0\r\n";
    out += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(pbx_port) + ";branch=z9hG4bK" + call_id +
           std::to_string(cseq) + "\r\n";
    out += "From: \"Erika Muster\" <sip:0301234567@127.0.0.1:" + std::to_string(pbx_port) + ">;tag=" + from_tag + "\r\n";
    out += "To: <sip:bot@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
    out += "Call-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " INVITE\r\n";
    out += "Contact: <sip:0301234567@127.0.0.1:" + std::to_string(pbx_port) + ">\r\nMax-Forwards: 70\r\n";
    out += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

// An in-dialog request of the PBX (ACK, BYE, CANCEL).
inline std::string dialog_request(const std::string& method, const std::string& call_id, int pbx_port, int phone_port,
                                  long cseq, const std::string& to_tag, const std::string& from_tag = "pbxtag") {
    std::string out = method + " sip:bot@127.0.0.1:" + std::to_string(phone_port) + " SIP/2.0\r\n";
    out += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(pbx_port) + ";branch=z9hG4bK" + method + call_id +
           std::to_string(cseq) + "\r\n";
    out += "From: <sip:0301234567@127.0.0.1:" + std::to_string(pbx_port) + ">;tag=" + from_tag + "\r\n";
    out += "To: <sip:bot@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
    out += "Call-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nMax-Forwards: 70\r\n";
    out += "Content-Length: 0\r\n\r\n";
    return out;
}

}  // namespace orvane::telephony::testing
