// Call audio preparation on a real phone: a scripted PBX on loopback offers
// calls with different codecs, and RTP packets from the offer's media port
// are counted in the call's diagnostics.
#include "voicebot/voicebot_manager.h"

#include "sip_peers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <future>

namespace orvane::voicebot {
namespace {

using telephony::testing::FakePbx;
using telephony::testing::LoopbackPeer;

// Each test gets a registered phone whose incoming calls go through the manager's audio
// preparation before they are answered. The phone's callback fills the call list and the test
// reads it back by index.
class Preparation : public ::testing::Test {
protected:
    void SetUp() override {
        telephony::enable_wideband_sip();
        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        manager = std::make_unique<VoiceBotManager>(o);
        telephony::SipAccount account;
        account.server = "127.0.0.1";
        account.port = pbx.port();
        account.user = "bot";
        account.password = "geheim";
        account.local_ip = "127.0.0.1";
        account.local_port = 0;
        account.register_timeout = 2.0;
        phone = telephony::SipPhone::create(
            account,
            [this](const std::shared_ptr<telephony::SipCall>& sip) {
                // The call is stored before preparation, so it can still be looked up if
                // prepare_call_audio throws. The lock covers only the push, not the preparation or
                // the answer.
                auto call = VoiceBotCall::of_sip_call(sip);
                {
                    std::lock_guard guard(lock);
                    calls.push_back(call);
                }
                manager->prepare_call_audio(*call);  // throws without a codec: not answered
                sip->answer();
            },
            [](const std::string&) {});
        // start() runs on its own thread because this one has to keep serving the PBX with
        // pbx.next() while the phone registers.
        auto started = std::async(std::launch::async, [&] { phone->start(); });
        while (started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) pbx.next(0.02);
        // get() rethrows whatever start() threw, so a failed registration ends the setup here.
        started.get();
        // Local port 0 lets the system pick a port, so the real one is read back after the start.
        phone_port = phone->local_address().port;
    }
    // The phone stops while everything its callback uses still exists. Members are destroyed in
    // reverse order, so calls and lock would otherwise go before phone.
    void TearDown() override { phone->stop(); }

    // Returns the first final response (status 200 or higher). Provisional ones such as 180, and
    // requests from the phone, are read and dropped. After about two seconds without a final
    // response the result is nullopt.
    std::optional<telephony::SipMessage> invite(const std::string& call_id, const std::string& payloads) {
        pbx.send_to(telephony::testing::invite_text(call_id, pbx.port(), phone_port,
                                                 telephony::testing::sdp_offer_body(media.port(), payloads)),
                    {"127.0.0.1", phone_port});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            auto m = pbx.next(0.05);
            if (m && !m->first.is_request && m->first.status >= 200) return m->first;
        }
        return std::nullopt;
    }
    // Null when fewer than i + 1 calls have reached the callback, which is how the test sees that
    // an offer was refused.
    std::shared_ptr<VoiceBotCall> call(std::size_t i) {
        std::lock_guard guard(lock);
        return i < calls.size() ? calls[i] : nullptr;
    }
    std::vector<std::string> summary_lines() {
        std::vector<std::string> out;
        for (const auto& l : manager->logs()) {
            // The marker "] [VoiceBot] " is 13 characters long, so its position plus 13 is where
            // the message begins.
            if (l.find("SIP-Audio vorbereitet") != std::string::npos) out.push_back(l.substr(l.find("] [VoiceBot] ") + 13));
        }
        return out;
    }

    FakePbx pbx;
    LoopbackPeer media;
    std::unique_ptr<VoiceBotManager> manager;
    std::shared_ptr<telephony::SipPhone> phone;
    int phone_port = 0;
    std::mutex lock;
    std::vector<std::shared_ptr<VoiceBotCall>> calls;
};

TEST_F(Preparation, CodecLinesAndPacketCounts) {
    struct Row {
        std::string payloads;
        std::string line;  // empty: no codec, not answered
    };
    // Row i is looked up as call i, which holds because the refused offer comes last. A refused
    // row further up would shift the index of each call after it.
    const Row rows[] = {
        {"9 8 0 101",
         "[DEBUG] SIP-Audio vorbereitet: Codec G722, Sample-Rate 16000 Hz (16-Bit PCM, dynamische Empfangsdekodierung aktiv)."},
        {"0 101",
         "[DEBUG] SIP-Audio vorbereitet: Codec PCMU, Sample-Rate 8000 Hz (16-Bit PCM, dynamische Empfangsdekodierung aktiv)."},
        {"101", ""},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.payloads);
        const auto before = summary_lines().size();
        const auto answer = invite("prep-" + std::to_string(i), r.payloads);
        if (r.line.empty()) {
            // The phone itself turns such an offer away (488) before a
            // call reaches the bot: nothing is prepared or logged.
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 488);
            EXPECT_FALSE(call(i));
            EXPECT_EQ(summary_lines().size(), before);
            continue;
        }
        auto c = call(i);
        ASSERT_TRUE(c);
        ASSERT_TRUE(answer && answer->status == 200);
        ASSERT_EQ(summary_lines().size(), before + 1);
        EXPECT_EQ(summary_lines().back(), r.line);
        // The expected rate is taken from the row's log line. It also sizes the read at the end:
        // 16000 / 50 is 320 samples or 640 bytes, 8000 / 50 is 160 samples or 320 bytes.
        EXPECT_EQ(c->port->receive_rate(), r.line.find("16000") != std::string::npos ? 16000 : 8000);
        EXPECT_TRUE(c->port->answered());
        EXPECT_FALSE(manager->audio_debug_of(*c).last_packet_at);
        const int pt = r.line.find("G722") != std::string::npos ? 9 : 0;
        const int in_port = c->sip->rtp_client()->in_port();
        for (int k = 0; k < 5; ++k) {
            // Timestamps run 0, 160, 320, 480, 640 for both codecs, because G722 keeps an 8000 Hz
            // RTP clock although its audio is sampled at 16000 Hz.
            media.send(telephony::testing::rtp_packet(pt, static_cast<std::uint16_t>(k), 160u * static_cast<unsigned>(k),
                                                   telephony::Bytes(160, 0xff)),
                       in_port);
        }
        EXPECT_TRUE(telephony::testing::wait_until([&] { return manager->audio_debug_of(*c).rtp_packets == 5; }));
        EXPECT_TRUE(manager->audio_debug_of(*c).last_packet_at);
        // The current record is this call's; the earlier call's count stays.
        EXPECT_EQ(manager->get_audio_debug()["rtp_packets"], 5);
        if (i > 0) {
            EXPECT_EQ(manager->audio_debug_of(*call(0)).rtp_packets, 5);
        }
        // The reader reads the prepared PCM16 path at the call's rate.
        EXPECT_EQ(c->port->read_pcm16(c->port->receive_rate() / 50).size(),
                  static_cast<std::size_t>(c->port->receive_rate() / 50 * 2));
    }
}

}  // namespace
}  // namespace orvane::voicebot
