// What the voice bot adds to call set-up, on loopback, in one run:
//  - INVITE to 200 OK when the user agent prepares and answers the call
//    itself, beside the same through the bot's handle_incoming;
//  - 200 OK to the first RTP packet of the greeting, spoken by an engine
//    that answers at once, beside the 20 ms transmit tick.
// A scripted PBX (register, INVITE, ACK, BYE) and the caller's media socket
// are loopback sockets of this program.
//   call_setup_bench [--calls N]
#include "voicebot/speech_engine.h"
#include "voicebot/voicebot_manager.h"

#include "sip_peers.h"
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <numeric>

namespace {

using Clock = std::chrono::steady_clock;
using orvane::telephony::testing::FakePbx;
using orvane::telephony::testing::LoopbackPeer;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value because it sorts them. The empty case must leave first, as the mean
// would divide by zero and size() - 1 would wrap around.
void summary(const char* label, std::vector<double> v) {
    if (v.empty()) {
        std::printf("%s: no samples\n", label);
        return;
    }
    std::sort(v.begin(), v.end());
    const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    // Nearest rank: with 50 samples p50 takes index 25 and p90 index 45.
    auto q = [&](double p) { return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))]; };
    std::printf("%s: n=%zu mean=%.3f ms p50=%.3f ms p90=%.3f ms max=%.3f ms\n", label, v.size(), mean, q(0.5), q(0.9),
                v.back());
}

// Hands back one second of constant, non-silent PCM (rate samples of two bytes, 16000 bytes at 8
// kHz) without computing anything, so the greeting's delay holds no synthesis time.
class InstantEngine final : public orvane::voicebot::SpeechEngine {
public:
    bool low_latency() const override { return true; }
    orvane::tts::shaping::PcmBytes synthesize(const std::string&, int rate, const orvane::voicebot::CancelTest&) override {
        return orvane::tts::shaping::PcmBytes(static_cast<std::size_t>(rate) * 2, '\x10');
    }
    void stream(const orvane::voicebot::TtsText&, const orvane::tts::shaping::PcmSink& emit, const orvane::voicebot::CancelTest&, int rate) override {
        // The whole second is emitted in a single call before stream() returns, so the first
        // packet never waits for a later chunk.
        emit(orvane::tts::shaping::PcmBytes(static_cast<std::size_t>(rate) * 2, '\x10'));
    }
};

struct Sample {
    double invite_to_ok = 0;
    // Stays -1 when no packet arrived or none was awaited; main leaves such samples out of the RTP
    // summary.
    double ok_to_rtp = -1;
};

// One phone on the PBX; `bot` null: the user agent answers by itself.
std::vector<Sample> run(int calls, orvane::voicebot::VoiceBotManager* bot) {
    FakePbx pbx;
    LoopbackPeer media;
    orvane::telephony::SipAccount account;
    account.server = "127.0.0.1";
    account.port = pbx.port();
    account.user = "bench";
    account.password = "bench-pw";
    account.local_ip = "127.0.0.1";
    account.local_port = 0;
    // The bot is captured as a plain pointer, so it must outlive the phone.
    auto phone = orvane::telephony::SipPhone::create(account, [bot](const std::shared_ptr<orvane::telephony::SipCall>& call) {
        if (bot != nullptr) {
            bot->handle_incoming(call);
            return;
        }
        orvane::telephony::prepare_call_audio(*call, {}, {});
        call->answer();
    });
    // start() runs on another thread because this one has to play the PBX meanwhile: the
    // registration is answered only while pbx.next() is being called. get() then rethrows whatever
    // start() threw.
    auto started = std::async(std::launch::async, [&] { phone->start(); });
    while (started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) pbx.next(0.02);
    started.get();
    // The account asked for port 0, which lets the system pick a free one, so the real port is
    // read only after the start has finished.
    const int phone_port = phone->local_address().port;

    std::vector<Sample> out;
    for (int i = 0; i < calls; ++i) {
        const std::string id = "bench-" + std::to_string(i) + (bot ? "-bot" : "-ua");
        const std::string invite =
            orvane::telephony::testing::invite_text(id, pbx.port(), phone_port, orvane::telephony::testing::sdp_offer_body(media.port(), "8 0 101"));
        Sample s;
        const auto t0 = Clock::now();
        pbx.send_to(invite, {"127.0.0.1", phone_port});
        std::optional<orvane::telephony::SipMessage> ok;
        while (!ok) {
            auto m = pbx.next(2.0);
            // The 2 s limit applies to each wait for a message, not to the whole call set-up. The
            // exception ends the benchmark with status 1.
            if (!m) throw std::runtime_error("kein 200 OK");
            // Requests, responses of other calls and provisional responses such as 180 are passed
            // over; the first final response to this call ends the wait.
            if (!m->first.is_request && m->first.call_id == id && m->first.status >= 200) ok = m->first;
        }
        const auto t1 = Clock::now();
        s.invite_to_ok = ms(t1 - t0);
        // The ACK carries the INVITE's sequence number 1 and the tag from the response; the BYE
        // below is a new request in the same dialog and takes 2.
        pbx.send(orvane::telephony::testing::dialog_request("ACK", id, pbx.port(), phone_port, 1, ok->to_tag));
        if (bot != nullptr) {
            // Uses the time delivered with the packet rather than the time this thread gets to it.
            // Sending the ACK falls inside the interval, since t1 was taken before it.
            if (auto packet = media.next(3.0)) s.ok_to_rtp = ms(packet->second - t1);
        }
        pbx.send(orvane::telephony::testing::dialog_request("BYE", id, pbx.port(), phone_port, 2, ok->to_tag));
        pbx.drain(0.05);
        // Empties the media socket until nothing arrives for 5 ms. A packet left over from this
        // call would otherwise be taken for the first one of the next greeting.
        while (media.next(0.005)) {
        }
        if (bot != nullptr) {
            // Waits until the bot has let go of the call, for 5 s at most, so that its clean-up
            // does not run into the next measurement.
            orvane::telephony::testing::wait_until([&] { return bot->active_calls() == 0; }, 5.0);
        }
        out.push_back(s);
    }
    phone->stop();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        int calls = 50;
        for (int i = 1; i + 1 < argc; ++i) {
            if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
        }
        orvane::telephony::enable_wideband_sip();
        // The process id in the name keeps benchmarks running at the same time out of each other's
        // folder.
        const auto dir = std::filesystem::temp_directory_path() / ("call-setup-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);

        orvane::voicebot::VoiceBotManagerOptions options;
        options.write_line = [](std::string_view) {};
        options.speech_engine = std::make_shared<InstantEngine>();
        orvane::voicebot::VoiceBotManager bot(options);
        // Changes go into a copy of the current configuration, which is then handed over as a
        // whole; the one in use is not modified.
        auto cfg = std::make_shared<orvane::voicebot::VoiceBotConfigModel>(*bot.config());
        cfg->greetingText = "Guten Tag, hier ist die Praxis.";
        cfg->appointmentDbPath = (dir / "termine.db").string();
        cfg->llmUrl = "http://127.0.0.1:9";  // the pre-warm fails at once on loopback
        bot.replace_config(cfg);

        // The results are discarded: one-time costs of the first calls should not show up in the
        // figures below.
        run(3, nullptr);  // warm-up of both paths
        run(3, &bot);
        const auto ua = run(calls, nullptr);
        const auto with_bot = run(calls, &bot);
        std::vector<double> ua_ok, bot_ok, rtp;
        for (const auto& s : ua) ua_ok.push_back(s.invite_to_ok);
        for (const auto& s : with_bot) {
            bot_ok.push_back(s.invite_to_ok);
            if (s.ok_to_rtp >= 0) rtp.push_back(s.ok_to_rtp);
        }
        summary("INVITE -> 200 OK, user agent alone", ua_ok);
        summary("INVITE -> 200 OK, through handle_incoming", bot_ok);
        summary("200 OK -> first greeting RTP packet (transmit tick 20 ms)", rtp);
        // The call threads must end before the folder goes, because the bot's appointment database
        // is configured to lie in it.
        bot.join_call_threads();
        std::filesystem::remove_all(dir);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "call_setup_bench: %s\n", e.what());
        return 1;
    }
}
