/*
 * Checks a socket wrapper that passes SIP datagrams through unchanged and writes a readable copy
 * of selected ones to a log function. A scripted inner socket supplies the incoming datagrams and
 * records the outgoing ones, while the log callback collects the trace, so each test can compare
 * the wire with the log. The cases cover which datagrams are logged, how an entry is laid out,
 * what is removed from it, and what happens when logging or sending fails.
 */
#include "voicebot/debug_socket.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::voicebot {
namespace {

using telephony::Bytes;
using telephony::UdpAddress;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A socket that hands out queued datagrams and records what is sent.
class ScriptedSocket final : public telephony::DatagramSocket {
public:
    std::deque<std::pair<Bytes, UdpAddress>> incoming;
    std::vector<std::pair<std::string, UdpAddress>> sent;
    // When set, sendto throws before recording anything, so sent holds only datagrams that were
    // accepted.
    bool refuse_send = false;

    bool wait_readable(double) override { return !incoming.empty(); }
    std::optional<std::pair<Bytes, UdpAddress>> recvfrom(std::size_t) override {
        if (incoming.empty()) return std::nullopt;
        auto d = incoming.front();
        incoming.pop_front();
        return d;
    }
    void sendto(telephony::ByteView datagram, const UdpAddress& to) override {
        if (refuse_send) throw std::system_error(std::make_error_code(std::errc::network_unreachable));
        sent.emplace_back(std::string(datagram.begin(), datagram.end()), to);
    }
    // The descriptor 42 and port 5070 are fixed values that the last test looks for to see that
    // the wrapper forwards these calls.
    int fileno() const override { return 42; }
    UdpAddress local_address() const override { return {"127.0.0.1", 5070}; }
};

struct Traced {
    std::string message;
    bool advanced;
};

class DebugSocketTest : public ::testing::Test {
protected:
    // inner has to be declared before socket, which is built from it. The log callback reaches
    // lines and log_fails through this, so they also come first and outlive the socket.
    std::shared_ptr<ScriptedSocket> inner = std::make_shared<ScriptedSocket>();
    std::vector<Traced> lines;
    bool log_fails = false;
    DebugSocket socket{inner, [this](const std::string& m, bool advanced) {
                           // Throws before storing, so a failed log call leaves lines unchanged.
                           if (log_fails) throw std::runtime_error("log kaputt");
                           lines.push_back({m, advanced});
                       }};
    const UdpAddress pbx{"127.0.0.1", 5060};
};

const std::string kSep(45, '=');

// Each datagram is sent through both directions, since the same filter must apply to receiving and
// sending. A traced one gives one line after recvfrom and two after sendto; an untraced one stays
// at zero, yet its bytes still pass through.
TEST_F(DebugSocketTest, WhichDatagramsAreTraced) {
    struct Case {
        std::string data;
        bool traced;
    };
    // REGISTER and OPTIONS requests are left out by how the text begins, so a response that names
    // them only in CSeq is still traced. Datagrams without SIP text, such as four zero bytes or a
    // bare line break, are left out too.
    const Case cases[] = {
        {"REGISTER sip:pbx SIP/2.0\r\nCSeq: 1 REGISTER\r\n\r\n", false},
        {"OPTIONS sip:bot SIP/2.0\r\n\r\n", false},
        {"SIP/2.0 200 OK\r\nCSeq: 1 REGISTER\r\n\r\n", true},  // responses always
        {"SIP/2.0 200 OK\r\nCSeq: 7 OPTIONS\r\n\r\n", true},
        {"\r\nREGISTER sip:pbx SIP/2.0\r\n\r\n", true},  // the prefix test looks at the first character only
        {"register sip:pbx SIP/2.0\r\n\r\n", true},       // and is case-sensitive
        {"INVITE sip:bot SIP/2.0\r\n\r\n", true},
        {std::string(4, '\0'), false},
        {"\r\n", false},
        {"no sip here", false},
    };
    for (const Case& c : cases) {
        lines.clear();
        inner->incoming.emplace_back(bytes(c.data), pbx);
        auto got = socket.recvfrom(65535);
        ASSERT_TRUE(got);
        EXPECT_EQ(text(got->first), c.data);
        EXPECT_EQ(lines.size(), c.traced ? 1u : 0u) << c.data;
        socket.sendto(bytes(c.data), pbx);
        EXPECT_EQ(lines.size(), c.traced ? 2u : 0u) << c.data;
        ASSERT_FALSE(inner->sent.empty());
        EXPECT_EQ(inner->sent.back().first, c.data);
    }
}

TEST_F(DebugSocketTest, EntryLayoutWithAndWithoutAddress) {
    // The leading line break and space and the trailing blank line are trimmed from the entry,
    // while the CRLF between the two header lines stays.
    const std::string message = "\r\n BYE sip:bot SIP/2.0\r\nCall-ID: a\r\n\r\n";
    inner->incoming.emplace_back(bytes(message), pbx);
    socket.recvfrom(65535);
    socket.sendto(bytes(message), UdpAddress{"::1", 5080});
    // These two entry points take no address, so their headings leave out the bracketed part that
    // recvfrom and sendto add.
    socket.process_incoming(bytes(message));
    socket.log_outgoing(bytes(message));
    ASSERT_EQ(lines.size(), 4u);
    const std::string body = "BYE sip:bot SIP/2.0\r\nCall-ID: a";
    EXPECT_EQ(lines[0].message, "\n\u2b07\ufe0f RAW SIP EMPFANGEN (('127.0.0.1', 5060)):\n" + body + "\n" + kSep);
    EXPECT_EQ(lines[1].message, "\n\u2b06\ufe0f RAW SIP GESENDET (('::1', 5080)):\n" + body + "\n" + kSep);
    EXPECT_EQ(lines[2].message, "\n\u2b07\ufe0f RAW SIP EMPFANGEN:\n" + body + "\n" + kSep);
    EXPECT_EQ(lines[3].message, "\n\u2b06\ufe0f RAW SIP GESENDET:\n" + body + "\n" + kSep);
    for (const auto& l : lines) EXPECT_TRUE(l.advanced);
}

TEST_F(DebugSocketTest, InvalidUtf8IsDroppedFromTheLogOnly) {
    // 0xff never occurs in UTF-8, and 0xc3 needs a continuation byte but is followed by a carriage
    // return, so both are dropped and "ab" remains. The literal is split because the b would
    // otherwise be read as part of the hex escape.
    const std::string message = "SIP/2.0 180 Ringing\r\nX: a\xff" "b\xc3\r\n\r\n";
    inner->incoming.emplace_back(bytes(message), pbx);
    auto got = socket.recvfrom(65535);
    EXPECT_EQ(text(got->first), message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("X: ab\n"), std::string::npos) << lines[0].message;
}

TEST_F(DebugSocketTest, CredentialsAreMasked) {
    // The headers vary in case, in the space before the colon and in having a scheme at all. A
    // scheme such as Digest stays readable and the rest becomes ***; a lone token is masked whole.
    // The last header only contains the name and must be left alone.
    const std::string message =
        "BYE sip:caller@127.0.0.1 SIP/2.0\r\n"
        "Authorization: Digest username=\"bot\", realm=\"pbx\", response=\"0123456789abcdef\"\r\n"
        "proxy-authorization : Digest username=\"bot\", response=\"fedcba\"\r\n"
        "Authorization:token\r\n"
        "X-Authorization-Hint: keep\r\n\r\n";
    socket.sendto(bytes(message), pbx);
    EXPECT_EQ(inner->sent.back().first, message);  // the wire keeps the credentials
    ASSERT_EQ(lines.size(), 1u);
    const std::string& m = lines[0].message;
    EXPECT_EQ(m.find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(m.find("fedcba"), std::string::npos);
    EXPECT_NE(m.find("\r\nAuthorization: Digest ***\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\r\nproxy-authorization : Digest ***\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\r\nAuthorization:***\r\n"), std::string::npos) << m;
    // Only a newline follows here, not CRLF, because this is the last header and the message's
    // trailing line breaks were trimmed.
    EXPECT_NE(m.find("\r\nX-Authorization-Hint: keep\n"), std::string::npos) << m;
}

TEST_F(DebugSocketTest, FailuresOfTheTraceAndOfTheSocket) {
    const std::string invite = "INVITE sip:bot SIP/2.0\r\n\r\n";
    // A failing log function: traffic goes on, nothing is logged.
    log_fails = true;
    inner->incoming.emplace_back(bytes(invite), pbx);
    auto got = socket.recvfrom(65535);
    ASSERT_TRUE(got);
    EXPECT_EQ(text(got->first), invite);
    // The sender's address must survive a failing log as well as the data.
    EXPECT_EQ(got->second, pbx);
    socket.sendto(bytes(invite), pbx);
    EXPECT_EQ(inner->sent.size(), 1u);
    EXPECT_TRUE(lines.empty());
    log_fails = false;

    // Nothing waiting: no line. A refused send: logged first, then the error.
    EXPECT_FALSE(socket.recvfrom(65535));
    EXPECT_TRUE(lines.empty());
    inner->refuse_send = true;
    EXPECT_THROW(socket.sendto(bytes(invite), pbx), std::system_error);
    // The line exists although the send failed, which shows that the entry is written before the
    // datagram is handed to the inner socket.
    EXPECT_EQ(lines.size(), 1u);

    // Everything else reaches the wrapped socket.
    EXPECT_EQ(socket.fileno(), 42);
    EXPECT_EQ(socket.local_address().port, 5070);
    EXPECT_EQ(socket.label(), "SIP");
    EXPECT_EQ(socket.orig_sock(), inner);
}

}  // namespace
}  // namespace orvane::voicebot
