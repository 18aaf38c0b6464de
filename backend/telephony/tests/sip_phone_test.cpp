// The user agent against a scripted loopback PBX: call set-up and its
// repetitions, dialog checks, hold, the BYE retry and bad input.
#include "phone_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

namespace orvane::telephony {
namespace {

using testing::FakePbx;
using testing::PhoneTest;
using testing::dialog_request;
using testing::invite_text;
using testing::LoopbackPeer;
using testing::sdp_offer_body;
using testing::wait_until;

// Walks one INVITE through its whole life: the 200 with the SDP answer, its repetition while no
// ACK has come, the reply to a repeated INVITE, and silence once the ACK is in.
TEST_F(PhoneTest, AnswersWithTheFirstSupportedCodecAndRepeatsTheOkUntilTheAck) {
    start_phone();
    auto ok = invite("c1");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_FALSE(ok->to_tag.empty());
    const auto sdp = parse_sdp_offer(ok->body);
    EXPECT_EQ(sdp.port, call()->rtp_client()->in_port());
    // An answer narrows the offer to one voice codec plus the telephone events, so 8 and 0 must
    // not show up in this map.
    EXPECT_EQ(sdp.payloads, (PayloadMap{{9, PayloadType::G722}, {101, PayloadType::EVENT}}));
    // G.722 is written with an 8000 Hz clock in SDP (G722/8000), but its audio is sampled at 16
    // kHz; the rate of the call's audio is the sampling rate.
    EXPECT_EQ(call()->audio()->rate(), 16000);
    EXPECT_EQ(call()->state(), CallState::ANSWERED);
    EXPECT_EQ(call()->request().header("from").find("\"Erika Muster\""), 0u);
    EXPECT_TRUE(call()->rtp_client()->running());

    // No ACK yet: the 200 comes again; a repeated INVITE gets it at once.
    auto again = final_response(1.5);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    // Same Call-ID and CSeq 1 give the same branch, z9hG4bKc11, and there is no To tag, so this is
    // a repetition of the first INVITE and not a re-INVITE.
    to_phone(invite_text("c1", pbx.port(), phone_port, sdp_offer_body(media.port(), "9 8 0 101")));
    auto repeated = final_response();
    ASSERT_TRUE(repeated);
    // An equal To tag shows that the existing call answered; a new tag would mean a second dialog
    // for one caller.
    EXPECT_EQ(repeated->to_tag, ok->to_tag);

    to_phone(dialog_request("ACK", "c1", pbx.port(), phone_port, 1, ok->to_tag));
    // Takes 200s that were already on their way out of the socket, so that the check below sees
    // only what was sent after the ACK.
    pbx.drain(0.1);
    EXPECT_FALSE(final_response(1.2)) << "the 200 goes on after the ACK";
}

TEST_F(PhoneTest, RefusesAnOfferWithoutSupportedCodecAndRejectsBrokenOffers) {
    start_phone();
    // sdp_offer_body writes rtpmap lines for 9, 8, 0 and 101 in each offer, but the m= line lists
    // only 3 and 18. The refusal therefore shows that a codec counts only when the m= line names
    // it.
    auto refused = invite("c-gsm", "3 18");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 488);
    EXPECT_EQ(call(), nullptr) << "the callback never saw the call";

    to_phone(invite_text("c-bad", pbx.port(), phone_port, "v=0\r\nthis is not sdp\r\n"));
    auto bad = final_response();
    ASSERT_TRUE(bad);
    // 400 is for a body that cannot be parsed, 488 above for a readable offer without a usable
    // codec.
    EXPECT_EQ(bad->status, 400);

    // Unreadable or unaddressable datagrams get no answer and end nothing.
    to_phone("\x01\x02 garbage");
    std::string no_call_id = invite_text("c-x", pbx.port(), phone_port, sdp_offer_body(media.port(), "8"));
    // Cuts the header together with its CRLF, so the rest stays a well-formed message whose one
    // defect is the missing Call-ID.
    no_call_id.erase(no_call_id.find("Call-ID:"), std::string("Call-ID: c-x\r\n").size());
    to_phone(no_call_id);
    EXPECT_FALSE(final_response(0.5));

    // The phone still works.
    auto ok = invite("c-after", "8 0");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(call()->audio()->codec(), PayloadType::PCMA);
}

TEST_F(PhoneTest, AnswersOptionsAndCancelsARingingCall) {
    // With answer=false the call stays in RINGING, the state in which a CANCEL can still take
    // effect.
    start_phone(/*answer=*/false);
    to_phone("OPTIONS sip:bot@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(pbx.port()) +
             ";branch=z9hG4bKo1\r\nFrom: <sip:pbx@127.0.0.1>;tag=o1\r\nTo: <sip:bot@127.0.0.1>\r\nCall-ID: opt1\r\n"
             "CSeq: 7 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    auto options = final_response();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    EXPECT_EQ(options->cseq_method, "OPTIONS");

    to_phone(invite_text("c2", pbx.port(), phone_port, sdp_offer_body(media.port(), "8")));
    ASSERT_TRUE(wait_until([&] { return call() != nullptr; }));
    EXPECT_EQ(call()->state(), CallState::RINGING);
    to_phone(dialog_request("CANCEL", "c2", pbx.port(), phone_port, 1, ""));
    std::vector<int> statuses;
    // Two responses are due: the 200 belongs to the CANCEL, the 487 closes the INVITE. A missing
    // one leaves the vector shorter, and the comparison then prints what did come.
    for (int i = 0; i < 2; ++i) {
        if (auto r = final_response()) statuses.push_back(r->status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 487}));
    EXPECT_EQ(call()->state(), CallState::ENDED);
    // ENDED is final: a cancelled call cannot be answered later.
    EXPECT_THROW(call()->answer(), std::logic_error);
}

// Sends one BYE in four variants: from a foreign socket, with a wrong To tag, with a wrong From
// tag, and correct. Only the last may end the call.
TEST_F(PhoneTest, AByeCountsOnlyFromThePbxWithTheDialogTags) {
    start_phone();
    const std::string tag = established("c3");
    LoopbackPeer stranger;
    // Same text as the BYE accepted at the end of the test, so the sending socket is all that
    // differs here.
    const std::string bye = dialog_request("BYE", "c3", pbx.port(), phone_port, 2, tag);
    stranger.send(ByteView(reinterpret_cast<const std::uint8_t*>(bye.data()), bye.size()), phone_port);
    EXPECT_FALSE(stranger.next(0.3)) << "no answer to a stranger";

    // In a request of the PBX the To tag is the phone's and the From tag the PBX's. Each is
    // falsified in turn, and each alone must lead to 481.
    to_phone(dialog_request("BYE", "c3", pbx.port(), phone_port, 2, "not-our-tag"));
    auto wrong_tag = final_response();
    ASSERT_TRUE(wrong_tag);
    EXPECT_EQ(wrong_tag->status, 481);
    to_phone(dialog_request("BYE", "c3", pbx.port(), phone_port, 2, tag, "other-from-tag"));
    auto wrong_from = final_response();
    ASSERT_TRUE(wrong_from);
    EXPECT_EQ(wrong_from->status, 481);
    EXPECT_EQ(call()->state(), CallState::ANSWERED);
    EXPECT_TRUE(call()->rtp_client()->running());

    // CSeq 2 was already used by both refused BYEs; that it still works shows that a refused
    // request does not use up the number.
    to_phone(dialog_request("BYE", "c3", pbx.port(), phone_port, 2, tag));
    auto ok = final_response();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(call()->state(), CallState::ENDED);
    // The state changes before the RTP client has stopped, hence the polling.
    EXPECT_TRUE(wait_until([&] { return !call()->rtp_client()->running(); }));
}

TEST_F(PhoneTest, ReInviteIsAnsweredFromTheBoundPortAndAHoldKeepsTheAudioWhereItWas) {
    start_phone();
    // The call starts on PCMA (8). The re-INVITEs below offer only 0 and 101, which forces a
    // change of codec in the running call.
    const std::string tag = established("c4", "8 0 101");
    const int rtp_port = call()->rtp_client()->in_port();
    LoopbackPeer moved("127.0.0.2");

    struct Case {
        std::string ip, direction, answered;
        std::pair<std::string, int> target;
    };
    const std::vector<Case> cases = {
        {"127.0.0.2", "sendrecv", "sendrecv", {"127.0.0.2", moved.port()}},
        {"0.0.0.0", "sendonly", "recvonly", {"127.0.0.2", moved.port()}},
        {"127.0.0.2", "inactive", "inactive", {"127.0.0.2", moved.port()}},
    };
    // The first INVITE had CSeq 1, so the re-INVITEs count 2, 3, 4 and the forged one below gets
    // 5.
    long cseq = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip + " " + c.direction);
        to_phone(invite_text("c4", pbx.port(), phone_port, sdp_offer_body(moved.port(), "0 101", c.ip, c.direction),
                             cseq, tag));
        auto ok = final_response();
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 200);
        const auto answer = parse_sdp_offer(ok->body);
        EXPECT_EQ(answer.port, rtp_port);
        EXPECT_EQ(answer.direction, c.answered);
        EXPECT_EQ(answer.payloads, (PayloadMap{{0, PayloadType::PCMU}, {101, PayloadType::EVENT}}));
        // The answer leaves before the session moves.
        EXPECT_TRUE(wait_until([&] { return call()->audio()->target() == c.target; }))
            << call()->audio()->target().first << ":" << call()->audio()->target().second;
        // Carries the CSeq of its INVITE and stops the repetition of that 200, which could
        // otherwise be read as the answer to the next case.
        to_phone(dialog_request("ACK", "c4", pbx.port(), phone_port, cseq, tag));
        ++cseq;
    }
    EXPECT_EQ(call()->audio()->codec(), PayloadType::PCMU) << "switched from PCMA, which the offers lack";
    EXPECT_TRUE(call()->rtp_client()->running());

    // A re-INVITE with a foreign tag changes nothing.
    to_phone(invite_text("c4", pbx.port(), phone_port, sdp_offer_body(9999, "0", "127.0.0.9"), cseq, "forged"));
    auto refused = final_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 481);
    EXPECT_EQ(call()->audio()->target().first, "127.0.0.2");
}

// The counterpart to the codec switch above: here the call stays on G.722 and merely learns to
// receive what the new offer lists.
TEST_F(PhoneTest, AWidebandCallKeepsG722WhenAReInviteOffersOnlyNarrowband) {
    start_phone();
    const std::string tag = established("c7", "9 101");
    to_phone(invite_text("c7", pbx.port(), phone_port, sdp_offer_body(media.port(), "8"), 2, tag));
    auto ok = final_response();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(parse_sdp_offer(ok->body).payloads, call()->rtp_client()->assoc()) << "the call's own map answers";
    EXPECT_EQ(call()->audio()->codec(), PayloadType::G722);
    // Payload type 8 is added on the receiving side, so PCMA from the caller can be decoded while
    // the bot's own codec remains G.722.
    EXPECT_TRUE(wait_until([&] { return call()->audio()->receive_map().find(8) == PayloadType::PCMA; }));
    std::lock_guard guard(lock);
    EXPECT_NE(std::find_if(session_log.begin(), session_log.end(),
                           [](const std::string& l) { return l.starts_with("re-INVITE bietet aktuellen Codec G722 nicht an: "); }),
              session_log.end());
}

TEST_F(PhoneTest, ByeChallengeIsAnsweredOnlyWhenItComesFromThePbx) {
    start_phone();
    const std::string tag = established("c5");
    // Empties the socket of what the call set-up left behind before the hangup.
    pbx.drain(0.05);
    call()->hangup();
    EXPECT_EQ(call()->state(), CallState::ENDED);
    auto bye = request("BYE");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->header("Authorization"), "");
    // The bot sends this request, so the tags change sides: its own stands in From, the PBX's in
    // To.
    EXPECT_EQ(bye->from_tag, tag);
    EXPECT_EQ(bye->to_tag, "pbxtag");
    const std::string challenge = FakePbx::reply(
        *bye, 401, "Unauthorized", "",
        "WWW-Authenticate: Digest realm=\"orvane.test\", nonce=\"n1\", opaque=\"o\\\"1\", qop=\"auth\"\r\n");

    // A forged challenge from another address is ignored.
    LoopbackPeer stranger;
    stranger.send(ByteView(reinterpret_cast<const std::uint8_t*>(challenge.data()), challenge.size()), phone_port);
    auto repeated = request("BYE", 1.0);
    ASSERT_TRUE(repeated) << "the unanswered BYE is repeated";
    EXPECT_EQ(repeated->header("Authorization"), "");
    // An unchanged CSeq without Authorization marks a plain repetition; the forged 401 had no
    // effect.
    EXPECT_EQ(repeated->cseq, bye->cseq);
    EXPECT_FALSE(bye_logged("401"));

    pbx.send(challenge);
    auto retry = request("BYE");
    ASSERT_TRUE(retry);
    // A request with credentials is a new one in the dialog and takes the next CSeq, unlike the
    // repetition above.
    EXPECT_EQ(retry->cseq, bye->cseq + 1);
    const std::string auth = retry->header("Authorization");
    EXPECT_NE(auth.find("username=\"bot\""), std::string::npos) << auth;
    EXPECT_NE(auth.find("opaque=\"o\\\"1\""), std::string::npos) << "opaque returned, escaped: " << auth;
    // The challenge quotes the value, the answer must not: a quoted qop would not contain this
    // text.
    EXPECT_NE(auth.find("qop=auth"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return bye_logged("SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet."); }));

    // Refused again: given up, with the documented line.
    pbx.send(FakePbx::reply(*retry, 401, "Unauthorized", "",
                            "WWW-Authenticate: Digest realm=\"orvane.test\", nonce=\"n2\"\r\n"));
    // A second 401 ends the attempts even though it brings a fresh nonce; there is no third BYE.
    EXPECT_TRUE(wait_until([&] {
        return bye_logged("Authentifizierter SIP-BYE fehlgeschlagen: BYE wurde trotz Digest-Authentifizierung abgewiesen.");
    }));
    EXPECT_EQ(phone->pending_byes(), 0u);
}

TEST_F(PhoneTest, OnlyMd5ChallengesAreAnsweredAndThePendingTableIsBounded) {
    start_phone();
    established("c6");
    pbx.drain(0.05);
    call()->hangup();
    auto bye = request("BYE");
    ASSERT_TRUE(bye);
    pbx.send(FakePbx::reply(*bye, 401, "Unauthorized", "",
                            "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256\r\n"));
    EXPECT_TRUE(wait_until([&] { return bye_logged("Authentifizierter SIP-BYE fehlgeschlagen: Nicht unterstuetzter Digest-Algorithmus: SHA-256"); }));
    EXPECT_FALSE(bye_logged("erneut gesendet"));
    EXPECT_EQ(phone->pending_byes(), 0u);

    // BYEs the PBX never answers stay remembered only up to the bound.
    const std::size_t n = SipPhone::kMaxPendingByes + 6;
    // The table is empty at this point. Six calls more than the bound are set up and hung up
    // without a reply to their BYEs, so the bound is really reached and exceeded.
    for (std::size_t i = 0; i < n; ++i) {
        const std::string id = "many" + std::to_string(i);
        auto ok = invite(id, "8");
        ASSERT_TRUE(ok);
        to_phone(dialog_request("ACK", id, pbx.port(), phone_port, 1, ok->to_tag));
        // Index 0 is the call c6 from above, so many0 is call 1.
        call(i + 1)->hangup();
    }
    EXPECT_EQ(phone->pending_byes(), SipPhone::kMaxPendingByes);
}

TEST_F(PhoneTest, ARegistrationWithoutAnswerFailsAndAFailedRefreshIsReported) {
    SipAccount account;
    account.server = "127.0.0.1";
    // The port was free a moment ago and no registrar is started on it, so the REGISTER stays
    // unanswered.
    account.port = testing::free_udp_port();
    account.user = "bot";
    account.local_ip = "127.0.0.1";
    account.local_port = 0;
    account.register_timeout = 0.5;
    auto silent = SipPhone::create(account, {});
    try {
        silent->start();
        FAIL() << "no registrar answered";
    } catch (const SipRegistrationError& e) {
        EXPECT_NE(std::string(e.what()).find("keine Antwort"), std::string::npos) << e.what();
    }
    EXPECT_EQ(silent->registration_state(), RegistrationState::UNREGISTERED);

    // A grant of 2 seconds brings the refresh within the 4 seconds the loop below waits.
    pbx.grant = 2;
    start_phone();
    std::promise<std::string> failed;
    phone->set_on_registration_failed([&](const std::string& why) { failed.set_value(why); });
    // The refresh is refused.
    auto future = failed.get_future();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
        // Nobody else answers for the PBX here. With answer_register off, next() hands out the
        // REGISTER instead of granting it, and each one is refused until the callback has fired.
        if (auto m = pbx.next(0.05, /*answer_register=*/false); m && m->first.method == "REGISTER") {
            pbx.send(FakePbx::reply(m->first, 403, "Forbidden", "r"));
        }
    }
    ASSERT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    EXPECT_NE(future.get().find("403 Forbidden"), std::string::npos);
    EXPECT_EQ(phone->registration_state(), RegistrationState::FAILED);
}

}  // namespace
}  // namespace orvane::telephony
