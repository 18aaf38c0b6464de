// The bot's side of the signalling benchmark: registers `--registers` times
// with the registrar at 127.0.0.1:`--registrar` (a fresh phone each time),
// then stays registered on `--sip-port` for `--seconds`, answering every
// call with G.722 or G.711. sipp measures both exchanges from its side, the
// same way it measures baresip (compare_baresip.sh).
#include "telephony/sip_phone.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int arg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

orvane::telephony::SipAccount account(int registrar, int sip_port) {
    orvane::telephony::SipAccount a;
    a.server = "127.0.0.1";
    a.port = registrar;
    a.user = "bench";
    a.password = "bench-pw";
    a.local_ip = "127.0.0.1";
    a.local_port = sip_port;
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int registrar = arg(argc, argv, "--registrar", 0);
        const int registers = arg(argc, argv, "--registers", 20);
        const int sip_port = arg(argc, argv, "--sip-port", 0);
        const int seconds = arg(argc, argv, "--seconds", 10);
        if (registrar <= 0 || sip_port <= 0) {
            std::fprintf(stderr, "usage: sip_signalling_bench --registrar PORT --sip-port PORT [--registers N] [--seconds S]\n");
            return 2;
        }
        orvane::telephony::enable_wideband_sip();
        double total_ms = 0;
        for (int i = 0; i < registers; ++i) {
            auto phone = orvane::telephony::SipPhone::create(account(registrar, 0), {});
            const auto t0 = std::chrono::steady_clock::now();
            phone->start();
            total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            phone->stop();
        }
        std::printf("bot start() incl. challenge, mean of %d: %.3f ms\n", registers, total_ms / registers);
        auto phone = orvane::telephony::SipPhone::create(account(registrar, sip_port), [](const std::shared_ptr<orvane::telephony::SipCall>& call) {
            orvane::telephony::prepare_call_audio(*call, {}, {});
            call->answer();
        });
        phone->start();
        std::printf("ready\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        phone->stop();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sip_signalling_bench: %s\n", e.what());
        return 1;
    }
}
