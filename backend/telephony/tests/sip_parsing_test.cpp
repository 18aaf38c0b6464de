// SIP and SDP reading, the SDP answer and digest computation.
#include "telephony/sdp_offer.h"
#include "telephony/sip_digest.h"
#include "telephony/sip_message.h"
#include "telephony/sip_phone.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::telephony {
namespace {

using PT = PayloadType;

// The sample is a response, whose start line names no method, so REGISTER comes from the CSeq
// header.
TEST(SipParsing, ReadsARequestAndItsChallengeParameters) {
    const std::string text =
        "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKa\r\n"
        "From: <sip:bot@pbx>;tag=f1\r\nTo: <sip:bot@pbx>;tag=t1\r\nCall-ID: abc@host\r\nCSeq: 4 REGISTER\r\n"
        "WWW-Authenticate: Digest realm=\"pbx.local\", nonce=\"n0\", opaque=\"op\", qop=\"auth,auth-int\"\r\n"
        "X-Custom: yes\r\nContent-Length: 0\r\n\r\n";
    auto m = parse_sip(text);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->is_request);
    EXPECT_EQ(m->status, 401);
    EXPECT_EQ(m->method, "REGISTER");
    EXPECT_EQ(m->cseq, 4);
    EXPECT_EQ(m->from_tag, "f1");
    EXPECT_EQ(m->to_tag, "t1");
    // Header names are matched without regard to case: the text has Call-ID.
    EXPECT_EQ(m->header("call-id"), "abc@host");
    EXPECT_EQ(m->header("X-Custom"), "yes");
    ASSERT_TRUE(m->challenge);
    EXPECT_EQ(m->challenge->realm, "pbx.local");
    EXPECT_EQ(m->challenge->opaque, "op");
    // The qop list is kept as received; choosing from it is left to digest_authorization.
    EXPECT_EQ(m->challenge->qop, "auth,auth-int");

    EXPECT_FALSE(parse_sip("not sip at all"));
    EXPECT_FALSE(parse_sip(""));
    // The text ends without the blank line that closes the headers and lacks From, To, Call-ID and
    // CSeq. The parser may refuse it or return a message that is not addressable; the test accepts
    // both.
    auto truncated = parse_sip("INVITE sip:bot@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n");
    EXPECT_TRUE(!truncated || !truncated->addressable());
}

TEST(SipDigest, MatchesTheKnownAnswerAndEscapesQuotedValues) {
    // The worked example of RFC 2617, section 3.5.
    DigestChallenge c{.scheme = "Digest", .realm = "testrealm@host.com", .nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                      .qop = "auth,auth-int", .opaque = "5ccc069c403ebaf9f0171e9517f40e41"};
    // The last argument fixes the client nonce, which has to be the one of the example for the
    // response to match.
    const std::string line = digest_authorization(c, "GET", "/dir/index.html", "Mufasa", "Circle Of Life", "0a4f113b");
    EXPECT_NE(line.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << line;
    EXPECT_NE(line.find(",opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
    EXPECT_EQ(line.rfind("Authorization: Digest ", 0), 0u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");

    // A quote or backslash in a value gets a backslash before it, so r"x is written as r\"x. A
    // line break in the nonce must not start a new header line.
    DigestChallenge evil{.scheme = "Digest", .realm = "r\"x", .nonce = "n\r\nVia: forged"};
    const std::string escaped = digest_authorization(evil, "BYE", "sip:a@b", "us\\er", "pw");
    EXPECT_NE(escaped.find("realm=\"r\\\"x\""), std::string::npos) << escaped;
    EXPECT_NE(escaped.find("username=\"us\\\\er\""), std::string::npos);
    EXPECT_EQ(escaped.find("\r\nVia"), std::string::npos) << "no header can be smuggled in";

    struct Bad {
        DigestChallenge c;
        std::string message;
    };
    // A challenge is refused when its algorithm, qop or scheme is one the code does not support,
    // or when it has no nonce. The list auth,auth-int passes above because it contains auth;
    // auth-int alone does not.
    const std::vector<Bad> bad = {
        {{.scheme = "Digest", .realm = "r", .nonce = "n", .algorithm = "SHA-256"}, "Digest-Algorithmus: SHA-256"},
        {{.scheme = "Digest", .realm = "r", .nonce = "n", .qop = "auth-int"}, "qop-Option: ['auth-int']"},
        {{.scheme = "Basic", .realm = "r", .nonce = "n"}, "Authentifizierungsverfahren"},
        {{.scheme = "Digest", .realm = "r"}, "ohne nonce"},
    };
    for (const auto& b : bad) {
        try {
            digest_authorization(b.c, "BYE", "sip:a@b", "u", "p");
            ADD_FAILURE() << b.message;
        } catch (const DigestUnsupported& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

TEST(SdpOfferParsing, ReadsPayloadsAddressPortAndDirection) {
    struct Case {
        std::string body;
        PayloadMap payloads;
        std::optional<std::string> address;
        std::optional<int> port;
        std::string direction;
    };
    // head has no c= line, so a case can put the address at session level or below its media line,
    // as the third one does.
    const std::string head = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n";
    const std::vector<Case> cases = {
        {head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 9 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
         {{9, PT::G722}, {8, PT::PCMA}, {0, PT::PCMU}, {101, PT::EVENT}}, "10.0.0.1", 4000, "sendrecv"},
        // An rtpmap name outside the table drops even a static number; unknown numbers drop.
        {head + "c=IN IP4 10.0.0.2\r\nt=0 0\r\nm=audio 4002 RTP/AVP 8 0 96\r\na=rtpmap:0 opus/48000/2\r\n"
                "a=rtpmap:96 PCMU/8000\r\na=sendonly\r\n",
         {{8, PT::PCMA}, {96, PT::PCMU}}, "10.0.0.2", 4002, "sendonly"},
        {head + "t=0 0\r\nm=audio 4004 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\na=inactive\r\n", {{0, PT::PCMU}}, "0.0.0.0",
         4004, "inactive"},
        {head + "c=IN IP4 10.0.0.3\r\nt=0 0\r\nm=video 5000 RTP/AVP 96\r\n", {}, "10.0.0.3", std::nullopt, "sendrecv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto offer = parse_sdp_offer(c.body);
        // The video offer yields no payloads and no port but does not throw: its address and the
        // default direction sendrecv are still read.
        EXPECT_EQ(offer.payloads, c.payloads);
        EXPECT_EQ(offer.address, c.address);
        EXPECT_EQ(offer.port, c.port);
        EXPECT_EQ(offer.direction, c.direction);
    }
    EXPECT_TRUE(parse_sdp_offer(cases[2].body).is_hold());
    EXPECT_THROW(parse_sdp_offer(""), SdpError);
    EXPECT_THROW(parse_sdp_offer("hello"), SdpError);
    // An audio port that is not a number is an error, unlike an offer with no audio line.
    EXPECT_THROW(parse_sdp_offer(head + "c=IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio x RTP/AVP 0\r\n"), SdpError);
}

TEST(SdpAnswer, NamesTheBoundPortThePayloadsAndTheDirection) {
    // The answer is checked by reading it back with the offer parser, so the two must agree on the
    // format.
    const std::string sdp = sdp_answer("127.0.0.1", 7, 2, 40000, {{9, PT::G722}, {101, PT::EVENT}}, "recvonly");
    const auto back = parse_sdp_offer(sdp);
    EXPECT_EQ(back.port, 40000);
    EXPECT_EQ(back.address, "127.0.0.1");
    EXPECT_EQ(back.payloads, (PayloadMap{{9, PT::G722}, {101, PT::EVENT}}));
    EXPECT_EQ(back.direction, "recvonly");
    // The answer mirrors the offer: towards a peer that just sends, the session can do no more
    // than receive.
    EXPECT_EQ(answer_direction("sendonly", "sendrecv"), "recvonly");
    EXPECT_EQ(answer_direction("inactive", "sendrecv"), "inactive");
    EXPECT_EQ(answer_direction("recvonly", "sendrecv"), "sendonly");
    EXPECT_EQ(answer_direction("sendrecv", "sendrecv"), "sendrecv");
}

// The codec list outlives a single call, so enabling has to be repeatable without adding G722 a
// second time.
TEST(WidebandSip, PutsG722FirstOnceAndLeavesTheListAloneAfterwards) {
    enable_wideband_sip();
    // auto takes a copy, so the list after the second call can be compared with what the first
    // call left.
    const auto once = rtp_compatible_codecs();
    ASSERT_FALSE(once.empty());
    EXPECT_EQ(once.front(), PT::G722);
    EXPECT_EQ(std::count(once.begin(), once.end(), PT::G722), 1);
    enable_wideband_sip();
    EXPECT_EQ(rtp_compatible_codecs(), once);
}

}  // namespace
}  // namespace orvane::telephony
