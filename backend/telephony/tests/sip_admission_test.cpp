// Who may open a call: INVITEs only from the PBX (and addresses let in on
// purpose), a bound on calls in progress, media addresses a call may send
// to, and SDP host names that resolve without holding other calls.
#include "phone_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvane::telephony {
namespace {

using testing::LoopbackPeer;
using testing::PhoneTest;
using testing::dialog_request;
using testing::invite_text;
using testing::sdp_offer_body;
using testing::wait_until;

// Sends the text from the given peer's own socket, so the phone sees that peer's address as the
// source and not the PBX's.
void send_text(const LoopbackPeer& from, const std::string& text, int to_port) {
    from.send(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to_port);
}

// The final answers a peer other than the PBX gets to its requests.
std::vector<int> final_statuses(const LoopbackPeer& peer, std::size_t n, double timeout = 2.0) {
    std::vector<int> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // Ends at n answers or at the deadline, so a vector shorter than n means answers were missing.
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
        auto got = peer.next(0.05);
        if (!got) continue;
        auto m = parse_sip(std::string(got->first.begin(), got->first.end()));
        // Provisional answers, requests and text that does not parse are skipped and do not count
        // towards n.
        if (m && !m->is_request && m->status >= 200) out.push_back(m->status);
    }
    return out;
}

TEST_F(PhoneTest, AnInviteFromAnotherHostIsForbiddenStartsNoCallAndSendsNoMedia) {
    start_phone();
    LoopbackPeer stranger("127.0.0.2");
    // Its offers name the test's media socket as a victim.
    for (int i = 0; i < 5; ++i) {
        send_text(stranger, invite_text("s" + std::to_string(i), stranger.port(), phone_port, sdp_offer_body(media.port(), "8")),
                  phone_port);
    }
    EXPECT_EQ(final_statuses(stranger, 5), (std::vector<int>(5, 403)));
    // Waits half a second for a packet on the socket the offers named; silence is the expected
    // result.
    EXPECT_FALSE(media.next(0.5)) << "media reached the host the offer named";
    EXPECT_EQ(call(), nullptr);
    EXPECT_TRUE(phone->calls().empty());
    EXPECT_EQ(count_log("SIP-INVITE von nicht zugelassener Adresse ('127.0.0.2', " + std::to_string(stranger.port()) +
                        ") abgewiesen (403)."),
              1)
        << "one line a second at most";

    // The PBX still gets through.
    auto ok = invite("from-pbx", "8");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

TEST_F(PhoneTest, AddressesLetInByTheAccountOrTheEnvironmentMayOpenCalls) {
    struct Case {
        const char* name;
        std::vector<std::string> account_sources;
        const char* environment;
    };
    // The trunk's address is the second entry in both lists, so reading just the first would fail.
    // The environment value also has blanks around its entries, which must not become part of an
    // address.
    for (const Case& c : {Case{"account", {"127.0.0.3", "127.0.0.2"}, nullptr}, Case{"environment", {}, " 127.0.0.9, 127.0.0.2"}}) {
        SCOPED_TRACE(c.name);
        // Set just for the span of start_phone, so the phone has to take the list while starting,
        // and the next case or test does not inherit it.
        if (c.environment) ::setenv("ORVANE_SIP_INVITE_SOURCES", c.environment, 1);
        // start_phone calls this within the same pass of the loop, while `c` is still alive.
        configure_account = [&](SipAccount& a) { a.invite_sources = c.account_sources; };
        start_phone();
        ::unsetenv("ORVANE_SIP_INVITE_SOURCES");
        LoopbackPeer trunk("127.0.0.2");
        send_text(trunk, invite_text(std::string("t-") + c.name, trunk.port(), phone_port, sdp_offer_body(media.port(), "8")),
                  phone_port);
        EXPECT_EQ(final_statuses(trunk, 1), (std::vector<int>{200}));
        EXPECT_EQ(phone->calls().size(), 1u);
        // The phone is stopped before the next case replaces it, and the recorded calls are
        // dropped so that they do not carry over.
        phone->stop();
        std::lock_guard guard(lock);
        calls.clear();
    }
}

TEST_F(PhoneTest, CallsBeyondTheBoundAreBusyUntilOneEnds) {
    start_phone();
    std::vector<std::string> tags;
    // Eight calls fill the default bound. Their To tags are kept because a later BYE must name its
    // dialog.
    for (int i = 0; i < 8; ++i) tags.push_back(established("b" + std::to_string(i), "8"));
    ASSERT_EQ(phone->calls().size(), 8u);
    auto busy = invite("b8", "8");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 486);
    // The refused INVITE takes no place in the list.
    EXPECT_EQ(phone->calls().size(), 8u);
    EXPECT_EQ(count_log("SIP-Anruf abgewiesen (486): bereits 8 Anrufe in Bearbeitung."), 1);

    to_phone(dialog_request("BYE", "b0", pbx.port(), phone_port, 2, tags[0]));
    // The BYE is handled on the phone's side in its own time. Without this wait the next INVITE
    // could still meet eight calls and get a 486.
    ASSERT_TRUE(wait_until([&] { return phone->calls().size() == 7; }));
    auto ok = invite("b9", "8");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

TEST_F(PhoneTest, TheBoundComesFromTheEnvironment) {
    ::setenv("ORVANE_SIP_MAX_CALLS", "1", 1);
    start_phone();
    ::unsetenv("ORVANE_SIP_MAX_CALLS");
    established("e0", "8");
    auto busy = invite("e1", "8");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 486);
    // The variable is unset by now, so this gives the default of 8, while the running phone has
    // kept the bound of 1 it started with.
    EXPECT_EQ(max_calls_from_environment(), 8);
}

TEST_F(PhoneTest, OffersWithAnUnusableMediaAddressAreNotAcceptable) {
    start_phone();
    struct Case {
        const char* name;
        std::string sdp;
    };
    std::string v6 = sdp_offer_body(media.port(), "8", "ff02::1");
    // The helper writes an IPv4 connection line, so the address family is patched to match the
    // IPv6 address; both strings are 8 characters long.
    v6.replace(v6.find("c=IN IP4"), 8, "c=IN IP6");
    const std::vector<Case> cases = {
        {"port 0", sdp_offer_body(0, "8")},
        {"unspecified address", sdp_offer_body(media.port(), "8", "0.0.0.0")},
        {"broadcast", sdp_offer_body(media.port(), "8", "255.255.255.255")},
        {"IPv4 multicast", sdp_offer_body(media.port(), "8", "239.1.2.3")},
        {"IPv6 multicast", v6},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh call ID for each case, together with final_response_to, keeps an answer to one
        // offer from being taken for another's.
        const std::string id = "u" + std::to_string(n++);
        to_phone(invite_text(id, pbx.port(), phone_port, c.sdp));
        auto r = final_response_to(id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 488);
    }
    // None of the refused offers got as far as the call handler.
    EXPECT_EQ(call(), nullptr);

    // In a call a re-INVITE to a broadcast address is refused; the media stays.
    const std::string tag = established("u-call", "8");
    // The 2 and the To tag place this INVITE inside the established dialog, so it changes that
    // call instead of opening another.
    to_phone(invite_text("u-call", pbx.port(), phone_port, sdp_offer_body(media.port(), "8", "255.255.255.255"), 2, tag));
    auto r = final_response_to("u-call");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 488);
    // The earlier offers made no calls, so index 0 is u-call, and its target is still the address
    // of the first offer.
    EXPECT_EQ(call()->audio()->target(), std::make_pair(std::string("127.0.0.1"), media.port()));
}

TEST_F(PhoneTest, ASlowSdpHostNameHoldsNoOtherCallAndTimesOut) {
    // Atomic because the resolver changes and reads these away from the test's thread.
    std::atomic<int> lookups{0};
    std::atomic<bool> release_held{false};
    media_resolver = [&](const std::string& host) -> std::optional<std::string> {
        ++lookups;
        // Five seconds is longer than the 2 s limit set below, so this lookup always loses to the
        // timeout, though it would return a usable address.
        if (host == "slow.example") std::this_thread::sleep_for(std::chrono::seconds(5));
        // Keeps the lookup open until the test sets release_held, with 5 s as a stop so that it
        // cannot hang for good.
        if (host == "held.example") wait_until([&] { return release_held.load(); }, 5.0);
        return std::string("127.0.0.1");
    };
    configure_account = [](SipAccount& a) { a.media_resolve_timeout = 2.0; };
    start_phone();
    const auto t0 = std::chrono::steady_clock::now();
    to_phone(invite_text("slow", pbx.port(), phone_port, sdp_offer_body(media.port(), "8", "slow.example")));
    // Once the count is 1 the slow lookup is inside the resolver, so the next INVITE is sure to be
    // sent after that lookup began.
    ASSERT_TRUE(wait_until([&] { return lookups == 1; }));
    // Timed from its own INVITE: on a loaded machine the first lookup may
    // already have run for a while by now.
    const auto second_sent = std::chrono::steady_clock::now();
    auto second = invite("quick", "8");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - second_sent).count(), 2.0)
        << "the second call waited for the first one's lookup";

    auto refused = final_response_to("slow", 5.0);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 488);
    // t0 was taken before the INVITE went out, so an answer caused by the 2 s limit cannot measure
    // shorter than 2 s.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
    EXPECT_EQ(count_log("SIP-Anruf abgewiesen: Medienadresse slow.example nicht rechtzeitig aufgeloest."), 1);
    // Just the quick call counts; the slow one was never added.
    EXPECT_EQ(phone->calls().size(), 1u);

    // A name that resolves in time gives a call with the numeric address.
    to_phone(invite_text("named", pbx.port(), phone_port, sdp_offer_body(media.port(), "8", "media.example")));
    auto ok = final_response_to("named");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // Index 1 because quick is 0 and slow never reached the handler. The target holds the resolved
    // address, not the name.
    EXPECT_EQ(call(1)->audio()->target(), std::make_pair(std::string("127.0.0.1"), media.port()));

    // A CANCEL while the name resolves ends the attempt; the late answer starts nothing.
    to_phone(invite_text("held", pbx.port(), phone_port, sdp_offer_body(media.port(), "8", "held.example")));
    // slow, named and held make three lookups; the numeric address in quick needs none. At 3 the
    // held lookup is running, so the CANCEL arrives in the middle of it.
    ASSERT_TRUE(wait_until([&] { return lookups == 3; }));
    to_phone(dialog_request("CANCEL", "held", pbx.port(), phone_port, 1, ""));
    std::vector<int> statuses;
    // Two final answers share this call ID: 200 for the CANCEL itself, then 487 for the INVITE it
    // ended.
    for (int i = 0; i < 2; ++i) {
        if (auto r = final_response_to("held")) statuses.push_back(r->status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 487}));
    release_held = true;
    // The lookup now returns a valid address, yet for half a second no further final answer may
    // follow.
    EXPECT_FALSE(final_response_to("held", 0.5));
    // The two calls are quick and named.
    EXPECT_EQ(phone->calls().size(), 2u);
}

}  // namespace
}  // namespace orvane::telephony
