// Transmit pacing of the RTP media session under load.
//
//   rtp_pacing_bench [--seconds S] [--sessions N]...   our sessions, G.722, on loopback
//   rtp_pacing_bench --capture PORT [--seconds S] [--label NAME]
//                                                      any sender aimed at 127.0.0.1:PORT
//
// Every packet's arrival is taken from the kernel's receive timestamp
// (SO_TIMESTAMPNS), so the capture thread's own scheduling does not blur the
// figures. Reported per run: the interval between consecutive packets of a
// stream (p50, p99, max), the jitter |interval − 20 ms| (p50, p99, max), and
// the CPU time of the senders per session in percent of one core.
#include "telephony/sip_audio.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvane::telephony::PayloadMap;
using orvane::telephony::PayloadType;
using orvane::telephony::UdpSocket;

// User plus system time. `RUSAGE_SELF` covers all threads of the process, `RUSAGE_THREAD` only the
// calling one, so a thread's share must be read on that thread.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// While a capture runs, `arrivals` belongs to the capture thread; others read it only after
// joining that thread.
struct Stream {
    UdpSocket socket;
    std::vector<double> arrivals;  // kernel timestamps, seconds
};

// Reads every datagram of every stream until `stop`, with kernel timestamps.
// Returns the CPU seconds the capture thread itself used.
double capture(std::vector<Stream>& streams, const std::atomic<bool>& stop) {
    const double cpu0 = cpu_seconds(RUSAGE_THREAD);
    std::vector<pollfd> fds;
    for (auto& s : streams) {
        const int on = 1;
        // The kernel attaches receive times only to sockets that ask for them.
        setsockopt(s.socket.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        fds.push_back({s.socket.fd(), POLLIN, 0});
    }
    unsigned char data[2048];
    // The control macros read this buffer through `cmsghdr` pointers, hence the alignment.
    alignas(cmsghdr) unsigned char control[256];
    while (!stop.load()) {
        // The 50 ms limit bounds how long a set `stop` goes unnoticed when no packets come.
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // Drains the socket until `recvmsg` fails. `MSG_DONTWAIT` turns an empty socket into
            // such a failure; a blocking read would hold up the other streams.
            for (;;) {
                iovec iov{data, sizeof data};
                msghdr msg{};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                // Set again for each datagram, because `recvmsg` overwrites it with the length
                // actually used.
                msg.msg_controllen = sizeof control;
                if (recvmsg(fds[i].fd, &msg, MSG_DONTWAIT) < 0) break;
                double t = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts;
                        // Copied rather than cast, as the control data need not be aligned for a
                        // `timespec`.
                        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        t = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
                    }
                }
                streams[i].arrivals.push_back(t);
            }
        }
    }
    return cpu_seconds(RUSAGE_THREAD) - cpu0;
}

// Takes a copy, so sorting leaves the caller's order alone. Picks the nearest rank without
// interpolating: with five values, p 0.5 gives index 2 and p 0.99 gives 4.46, cut to index 4, the
// largest. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

void report(const std::string& label, const std::vector<Stream>& streams, double seconds, double sender_cpu,
            std::size_t senders) {
    std::vector<double> intervals, jitter;
    std::size_t packets = 0;
    for (const auto& s : streams) {
        packets += s.arrivals.size();
        // Starts at the second packet and stays within one stream, so gaps between different
        // senders do not count. The intervals of all streams are then pooled; a stream with fewer
        // than two packets adds none.
        for (std::size_t i = 1; i < s.arrivals.size(); ++i) {
            const double ms = (s.arrivals[i] - s.arrivals[i - 1]) * 1000.0;
            intervals.push_back(ms);
            // Early and late count alike: 19.6 ms and 20.4 ms both give 0.4.
            jitter.push_back(std::abs(ms - 20.0));
        }
    }
    std::printf(
        "%-14s packets %7zu  interval ms p50 %6.3f p99 %6.3f max %7.3f  jitter ms p50 %6.3f p99 %6.3f max %7.3f",
        label.c_str(), packets, percentile(intervals, 0.5), percentile(intervals, 0.99),
        intervals.empty() ? 0.0 : *std::max_element(intervals.begin(), intervals.end()), percentile(jitter, 0.5),
        percentile(jitter, 0.99), jitter.empty() ? 0.0 : *std::max_element(jitter.begin(), jitter.end()));
    // With 0.4 s of CPU over 10 s and 8 sessions this prints 0.5 %. Zero senders means their CPU
    // time is unknown, and the column is left out.
    if (senders > 0) std::printf("  cpu/session %.3f %%", 100.0 * sender_cpu / seconds / static_cast<double>(senders));
    std::printf("\n");
    std::fflush(stdout);
}

void run_sessions(std::size_t n, double seconds) {
    std::vector<Stream> streams(n);
    std::vector<std::shared_ptr<orvane::telephony::RtpClient>> clients;
    std::vector<std::shared_ptr<orvane::telephony::SipAudio>> sessions;
    for (auto& s : streams) {
        // Port 0 lets the kernel choose a free port, which the client then gets as its
        // destination.
        s.socket = UdpSocket::bind("127.0.0.1", 0);
        auto client = std::make_shared<orvane::telephony::RtpClient>(PayloadMap{{9, PayloadType::G722}}, "127.0.0.1", 0,
                                                          "127.0.0.1", s.socket.local_address().port);
        sessions.push_back(orvane::telephony::SipAudio::create(client, [] {}));
        clients.push_back(client);
    }
    std::atomic<bool> stop{false};
    double capture_cpu = 0;
    // Capturing begins before the clients start. The thread refers to `streams`, `stop` and
    // `capture_cpu`, so it must be joined before this function returns.
    std::thread catcher([&] { capture_cpu = capture(streams, stop); });
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    for (auto& c : clients) c->start();
    // Speech for half of the time, silence for the rest: both paths encode.
    const std::vector<std::uint8_t> speech(static_cast<std::size_t>(16000 * 2 * seconds / 2), 0x11);
    for (auto& s : sessions) s->out_buffer().write(speech);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (auto& c : clients) c->stop();
    // Read after the clients have stopped, so their whole run is counted. The figure still
    // contains the capture thread's share.
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    stop.store(true);
    // `capture_cpu` is set as the thread ends, so it may be subtracted only after this join.
    catcher.join();
    report("telephony x" + std::to_string(n), streams, seconds, cpu - capture_cpu, n);
}

void run_capture(int port, double seconds, const std::string& label) {
    std::vector<Stream> streams(1);
    streams[0].socket = UdpSocket::bind("127.0.0.1", port);
    std::atomic<bool> stop{false};
    std::thread catcher([&] { capture(streams, stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    catcher.join();
    // The sender is outside this process, so zero senders are passed and no CPU figure is printed.
    report(label, streams, seconds, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        double seconds = 10;
        int capture_port = 0;
        std::string label = "capture";
        std::vector<std::size_t> counts;
        // Options are read in pairs of name and value. A last name without a value is ignored, and
        // an unknown one is skipped along with its value.
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string a = argv[i];
            if (a == "--seconds") seconds = std::atof(argv[i + 1]);
            else if (a == "--sessions") counts.push_back(static_cast<std::size_t>(std::atoi(argv[i + 1])));
            else if (a == "--capture") capture_port = std::atoi(argv[i + 1]);
            else if (a == "--label") label = argv[i + 1];
        }
        // A capture port takes precedence: any `--sessions` given as well are not run.
        if (capture_port > 0) {
            run_capture(capture_port, seconds, label);
            return 0;
        }
        if (counts.empty()) counts = {1, 8, 32};
        // One run after another, each with its own sockets and clients, so the session counts do
        // not load each other.
        for (auto n : counts) run_sessions(n, seconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rtp_pacing_bench: %s\n", e.what());
        return 1;
    }
}
