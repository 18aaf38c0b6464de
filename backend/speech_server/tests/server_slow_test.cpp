// Large bodies cost the server neither its memory nor its answers.
#include "orvane/testing/isolated_home.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace orvane::speech_server {
namespace {

using test::Client;
using test::RunningServer;

// The peak resident size of this process, in bytes.
std::uint64_t peak_resident_bytes() {
    // The kernel reports the high-water mark in kB: "VmHWM: 51200 kB" gives 51200 * 1024 =
    // 52428800 bytes. The number parser skips the leading blanks and stops before the unit.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    // Zero means no such line was found; the test rejects it, so a failed reading can't pass as
    // low memory use.
    return 0;
}

// Sends a header announcing `length` bytes, then as much of the body as the
// server takes; returns the status line of its reply, if any came.
std::string push_body(std::uint16_t port, const std::string& target, std::uint64_t length) {
    Client c(port);
    auto& socket = c.stream().socket();
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
                             "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head));
    // One 1 MiB block serves every write, because this client's memory counts in the measured peak
    // too.
    const std::string block(1 << 20, 'x');
    boost::system::error_code ec;
    // A write error ends the sending early, as when the server refuses the body and closes.
    for (std::uint64_t sent = 0; sent < length && !ec;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - sent));
        sent += boost::asio::write(socket, boost::asio::buffer(block.data(), n), ec);
    }
    std::string reply;
    char buf[4096];
    // A failed write does not rule out a reply already received, so the error is cleared before
    // reading.
    ec = {};
    // Reads until the first line is complete, or until a read brings no bytes and an error.
    for (std::size_t n; reply.find("\r\n") == std::string::npos && ((n = socket.read_some(boost::asio::buffer(buf), ec)) > 0 || !ec);) {
        reply.append(buf, n);
    }
    return reply.substr(0, reply.find("\r\n"));
}

class BigBodies : public orvane::testing::IsolatedHomeTest {};

TEST_F(BigBodies, ParallelHugeBodiesKeepTheServerUnderOneHundredMegabytes) {
    // Each body alone exceeds the 100 MiB bound, so holding even one in memory would fail the
    // test.
    constexpr std::uint64_t kHuge = 400 * kMiB;
    constexpr std::uint64_t kUpload = 150 * kMiB;
    // The server runs inside the test process, which is why its own peak can be checked.
    RunningServer s(home(), {}, {}, [](Router& r) {
        r.add(RouteSpec{"POST", "/test/json"}, [](const Request& q) { return text_response(std::to_string(q.body.size()), 200); });
        r.add(RouteSpec{"POST", "/test/upload", 512 * kMiB, BodyStorage::spool, RouteClass::upload},
              [](const Request& q) { return text_response(std::to_string(q.body_file->size()), 200); });
    });
    std::vector<std::future<std::string>> runs;
    // Nine pushes overlap, each on its own thread. The order within a round must match the
    // expected array: index 5 is an upload, 5 % 3 = 2, so 200 OK.
    for (int i = 0; i < 3; ++i) {
        runs.push_back(std::async(std::launch::async, [&] { return push_body(s.port, "/nowhere", kHuge); }));
        runs.push_back(std::async(std::launch::async, [&] { return push_body(s.port, "/test/json", kHuge); }));
        runs.push_back(std::async(std::launch::async, [&] { return push_body(s.port, "/test/upload", kUpload); }));
    }
    const char* expected[] = {"HTTP/1.1 404 Not Found", "HTTP/1.1 413 Payload Too Large", "HTTP/1.1 200 OK"};
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].get(), expected[i % 3]) << i;
    EXPECT_EQ(test::get(s.port, "/health").status, 200u);
    // Taken after every push has finished, so the mark covers the whole load.
    const std::uint64_t peak = peak_resident_bytes();
    EXPECT_GT(peak, 0u);
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's shadow memory and quarantine count too.
    EXPECT_LT(peak, 100 * kMiB) << peak / kMiB << " MiB";
#endif
    std::printf("peak resident size: %llu MiB\n", static_cast<unsigned long long>(peak / kMiB));
}

}  // namespace
}  // namespace orvane::speech_server
