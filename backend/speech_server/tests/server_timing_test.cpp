// Deadlines, the health reserve under many idle connections, and what the
// server process does on SIGTERM and when it runs out of descriptors. Time
// bounds are generous against the settings they check.
#include "speech_server/http/descriptor_limit.h"

#include "backend_launcher.h"
#include "orvane/testing/isolated_home.h"
#include "server_process.h"
#include "test_network.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/time.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

namespace orvane::speech_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Client;
using test::RunningServer;
using test::ServerProcess;
using test::TestNetwork;

// How long the server takes to close `c`, reading (and dropping) what it sends.
Clock::duration time_until_closed(Client& c, Clock::time_point since) {
    auto& socket = c.stream().socket();
    timeval limit{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) socket.read_some(boost::asio::buffer(buf), ec);
    return Clock::now() - since;
}

class Deadlines : public orvane::testing::IsolatedHomeTest {};

// Writes `total` bytes of body at `rate` bytes a second in small steps until
// `stop` is set or the server cuts the connection.
std::thread drip(Client& c, std::size_t total, std::size_t rate, std::atomic<bool>& stop) {
    return std::thread([&c, total, rate, &stop] {
        const std::size_t step = std::max<std::size_t>(1, rate / 10);
        boost::system::error_code ec;
        for (std::size_t sent = 0; !stop && !ec && sent < total; sent += step) {
            boost::asio::write(c.stream().socket(), boost::asio::buffer(std::string(step, 'd')), ec);
            std::this_thread::sleep_for(100ms);
        }
    });
}

// Whether the server answered anything before it closed `c`.
bool answered_before_close(Client& c) {
    auto& socket = c.stream().socket();
    timeval limit{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    boost::system::error_code ec;
    std::size_t n = 0;
    while (!ec) n += socket.read_some(boost::asio::buffer(buf), ec);
    return n > 0;
}

TEST_F(Deadlines, ASlowBodyAndASlowHeaderAreCutOffAtTheirLimits) {
    HttpServerOptions o;
    o.header_timeout = 1s;
    o.keep_alive_timeout = 1s;
    o.body_start_timeout = 1s;
    o.body_rate_window = 500ms;
    o.body_window_min_bytes = 4096;
    o.body_min_rate = 16384;
    RunningServer s(home(), {}, {}, [](Router& r) {
        r.add("POST", "/test/json", [](const Request& q) { return text_response(std::to_string(q.body.size()), 200); });
    }, o);

    // Ten bytes a second: its first 4 KiB never come, and it is cut when they are due.
    Client slow(s.port);
    const auto body_started = Clock::now();
    boost::asio::write(slow.stream().socket(),
                       boost::asio::buffer(std::string("POST /test/json HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")));
    std::atomic<bool> stop{false};
    std::thread dribble = drip(slow, 100000, 10, stop);
    const auto body_cut = time_until_closed(slow, body_started);
    stop = true;
    dribble.join();
    EXPECT_GT(body_cut, 700ms);
    EXPECT_LT(body_cut, 4s);

    // A header that never ends.
    Client header(s.port);
    const auto started = Clock::now();
    boost::asio::write(header.stream().socket(), boost::asio::buffer(std::string("GET /health HTTP/1.1\r\nHo")));
    const auto header_cut = time_until_closed(header, started);
    EXPECT_GT(header_cut, 700ms);
    EXPECT_LT(header_cut, 4s);

    // Silent through most of the start, then at the rate: it goes through.
    Client steady(s.port);
    boost::asio::write(steady.stream().socket(),
                       boost::asio::buffer(std::string("POST /test/json HTTP/1.1\r\nHost: x\r\nContent-Length: 12288\r\n\r\n")));
    std::this_thread::sleep_for(800ms);
    for (int i = 0; i < 3; ++i) {
        boost::asio::write(steady.stream().socket(), boost::asio::buffer(std::string(4096, 'b')));
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(steady.read().body, "12288");

    // Each window's 4 KiB in time, but 40,000 bytes at 9 kB/s take longer
    // than the second and 40,000 bytes at 16 kB/s that the whole body has.
    Client long_body(s.port);
    const auto long_started = Clock::now();
    boost::asio::write(long_body.stream().socket(),
                       boost::asio::buffer(std::string("POST /test/json HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n")));
    std::thread steps([&long_body] {
        try {
            boost::system::error_code ec;
            for (int i = 0; i < 10 && !ec; ++i) {
                boost::asio::write(long_body.stream().socket(), boost::asio::buffer(std::string(4096, 'c')), ec);
                std::this_thread::sleep_for(450ms);
            }
        } catch (...) {
            // The read in the test sees the connection end either way.
        }
    });
    EXPECT_FALSE(answered_before_close(long_body));
    const auto long_cut = Clock::now() - long_started;
    steps.join();
    EXPECT_GT(long_cut, 2500ms);
    EXPECT_LT(long_cut, 4400ms);
}

// Bodies that do not come hold no request slot while their first bytes are
// awaited, and are cut when those are due.
TEST_F(Deadlines, DrippingUploadsHoldNoSlotAndAreCutWhileARealUploadSucceeds) {
    HttpServerOptions o;
    o.body_start_timeout = 1s;
    o.body_rate_window = 500ms;  // the default quota of 64 KiB per window
    RunningServer s(home(), {}, {}, [](Router& r) {
        r.add(RouteSpec{"POST", "/test/upload", 512 * kMiB, BodyStorage::spool, RouteClass::upload},
              [](const Request& q) { return text_response(std::to_string(q.body_file->size()), 200); });
    }, o);
    const std::string head = "POST /test/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n";
    std::vector<std::unique_ptr<Client>> drippers;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    for (int i = 0; i < 16; ++i) {  // twice the upload slots, at 1,200 bytes a second
        drippers.push_back(std::make_unique<Client>(s.port));
        boost::asio::write(drippers.back()->stream().socket(), boost::asio::buffer(head));
    }
    for (auto& d : drippers) threads.push_back(drip(*d, 100000000, 1200, stop));
    const auto started = Clock::now();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s.server->in_flight(RouteClass::upload), 0u);
        std::this_thread::sleep_for(100ms);
    }
    const auto reply = Client(s.port).request("POST", "/test/upload", std::string(200000, 'a'));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "200000");

    for (auto& d : drippers) EXPECT_LT(time_until_closed(*d, started), 5s);
    stop = true;
    for (auto& t : threads) t.join();
}

TEST_F(Deadlines, AReservedConnectionMustSendItsHeaderWithinOneSecond) {
    HttpServerOptions o;
    o.max_connections = 1;
    o.loopback_connections = 1;
    RunningServer s(home(), {}, {}, {}, o);
    Client regular(s.port, "127.0.0.2");
    Client other(s.port, "127.0.0.3");
    EXPECT_EQ(regular.request("GET", "/models").status, 200u);
    EXPECT_EQ(other.request("GET", "/models").status, 200u);
    Client reserved(s.port);
    const auto cut = time_until_closed(reserved, Clock::now());
    EXPECT_GT(cut, 700ms);
    EXPECT_LT(cut, 3s);
    EXPECT_EQ(regular.request("GET", "/health").status, 200u);  // the regular one keeps its own deadline
}

class IdleLoad : public orvane::testing::IsolatedHomeTest {};

TEST_F(IdleLoad, LoopbackHealthAnswersWhileTwoThousandIdleConnectionsAreOpen) {
    raise_descriptor_limit();  // the idle clients live in this process too
    RunningServer s(home());   // default caps: 512 connections, 64 per peer
    boost::asio::io_context ioc;
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (int i = 0; i < 2000; ++i) {
        boost::asio::ip::tcp::socket socket(ioc);
        socket.open(boost::asio::ip::tcp::v4());
        const std::string source = "127.0.0." + std::to_string(2 + i / 100);
        socket.bind({boost::asio::ip::make_address(source), 0});
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), s.port});
        idle.push_back(std::move(socket));
    }
    std::this_thread::sleep_for(200ms);  // let the server take them all in
    for (int i = 0; i < 5; ++i) {
        const auto started = Clock::now();
        const auto reply = test::get(s.port, "/health");
        const auto took = Clock::now() - started;
        EXPECT_EQ(reply.status, 200u);
#if !defined(__SANITIZE_ADDRESS__)
        // Instrumented builds run several times slower.
        EXPECT_LT(took, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
#endif
    }
}

TEST_F(IdleLoad, LanPeersHoldingEveryConnectionLeaveTheAppItsOwn) {
    TestNetwork net;
    if (!net.unavailable().empty()) GTEST_SKIP() << net.unavailable();
    raise_descriptor_limit();
    net.enter_server();
    std::optional<RunningServer> s;
    s.emplace(home(), AppOptions{}, test::EnvMap{}, [](Router& r) {
        r.add("GET", "/api/voicebot/status", [](const Request&) { return json_response(Json{{"status", "stopped"}}); });
    }, HttpServerOptions{}, "0.0.0.0");
    net.enter_lan();
    boost::asio::io_context ioc;
    std::vector<boost::asio::ip::tcp::socket> idle;
    const auto server_address = boost::asio::ip::make_address("10.213.0.1");
    for (int i = 0; i < 512; ++i) {  // every shared slot, 64 from each address
        boost::asio::ip::tcp::socket socket(ioc);
        socket.open(boost::asio::ip::tcp::v4());
        socket.bind({boost::asio::ip::make_address(TestNetwork::lan_address(i / 64)), 0});
        socket.connect({server_address, s->port});
        idle.push_back(std::move(socket));
    }
    // One more LAN connection, behind them in the queue, is reset: the
    // server has taken them all in.
    boost::asio::ip::tcp::socket extra(ioc);
    extra.connect({server_address, s->port});
    timeval limit{5, 0};
    ::setsockopt(extra.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    boost::system::error_code ec;
    extra.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::connection_reset);
    net.enter_server();
    for (int i = 0; i < 5; ++i) {
        const auto started = Clock::now();
        Client app(s->port);
        const auto reply = app.request("GET", "/api/voicebot/status");
        const auto took = Clock::now() - started;
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.json()["status"], "stopped");
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(took, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
#endif
    }
    net.leave();
    idle.clear();
    s.reset();
}

class ServerSignals : public orvane::testing::IsolatedHomeTest {};

TEST_F(ServerSignals, SigtermWithAnOpenWebSocketEndsWithinOneSecond) {
    namespace ws = boost::beast::websocket;
    ServerProcess server(home(), {{{"HUBRIN_SERVE_TEST_ROUTES", "1"}}, {}});
    Client c(server.port());
    ws::stream<boost::beast::tcp_stream> socket(std::move(c.stream()));
    socket.handshake("127.0.0.1", "/api/voicebot/echo");
    socket.write(boost::asio::buffer(std::string("hallo")));
    boost::beast::flat_buffer buffer;
    socket.read(buffer);
    ASSERT_EQ(boost::beast::buffers_to_string(buffer.data()), "hallo");

    const auto sent = Clock::now();
    server.signal(SIGTERM);
    boost::beast::error_code ec;
    buffer.clear();
    socket.read(buffer, ec);
    EXPECT_EQ(ec, ws::error::closed);
    EXPECT_EQ(socket.reason().code, ws::close_code::going_away);
    const auto status = server.wait_for_exit(3s);
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(status) << server.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server.log();
    EXPECT_LT(took, 1s);
    std::printf("SIGTERM with an open WebSocket: process ended after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(ServerSignals, ASecondSigtermEndsTheProcessAtOnce) {
    ServerProcess server(home(), {{{"HUBRIN_SERVE_TEST_ROUTES", "1"}}, {}});
    auto sleeping = std::async(std::launch::async, [&] {
        try {
            test::get(server.port(), "/api/voicebot/sleep");
        } catch (const std::exception&) {
        }
    });
    std::this_thread::sleep_for(300ms);
    server.signal(SIGTERM);
    // The first signal waits for the request in progress.
    EXPECT_FALSE(server.wait_for_exit(500ms));
    const auto sent = Clock::now();
    server.signal(SIGTERM);
    const auto status = server.wait_for_exit(3s);
    ASSERT_TRUE(status);
    EXPECT_LT(Clock::now() - sent, 500ms);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

TEST_F(ServerSignals, SigtermDuringADrippingUploadEndsAsFastAsWithout) {
    ServerProcess server(home(), {});
    Client upload(server.port());
    boost::asio::write(upload.stream().socket(),
                       boost::asio::buffer(std::string("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                                       "multipart/form-data; boundary=b\r\nContent-Length: 100000000\r\n\r\n")));
    std::atomic<bool> stop{false};
    std::thread dripping = drip(upload, 100000000, 1200, stop);
    std::this_thread::sleep_for(300ms);  // the body is arriving
    const auto sent = Clock::now();
    server.signal(SIGTERM);
    const auto status = server.wait_for_exit(5s);
    const auto took = Clock::now() - sent;
    stop = true;
    dripping.join();
    ASSERT_TRUE(status) << server.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server.log();
    EXPECT_LT(took, 1s);
    std::printf("SIGTERM during a dripping upload: process ended after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Whether GET /health on a new connection is answered with 200 within `limit`.
bool health_answers_within(std::uint16_t port, std::chrono::milliseconds limit) {
    try {
        return orvane::testing::loopback_get(port, "/health", limit).first == 200;
    } catch (const std::exception&) {
        return false;
    }
}

class DescriptorShortage : public orvane::testing::IsolatedHomeTest {};

TEST_F(DescriptorShortage, ABurstRightAfterTheStartUnderSixtyFourDescriptorsLeavesHealthAnswering) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    ServerProcess server(home(), {{}, rlim_t{64}});
    {
        // More connections at once than there are descriptors left.
        boost::asio::io_context ioc;
        std::vector<boost::asio::ip::tcp::socket> burst;
        for (int i = 0; i < 60; ++i) burst.emplace_back(ioc);
        for (auto& socket : burst) {
            socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), server.port()}, [](boost::system::error_code) {});
        }
        ioc.run();
        std::this_thread::sleep_for(300ms);
    }
    // A wedged server takes no connection or never answers: each try has a limit.
    bool served = false;
    for (int i = 0; i < 20 && !served; ++i) {
        served = health_answers_within(server.port(), 1s);
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served) << server.log();
}

TEST_F(DescriptorShortage, TheAcceptLoopPausesWithOneLinePerBurstAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers open pipes to check memory; out of descriptors they
    // report faults that are not there.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    ServerProcess server(home(), {{{"HTTP_IO_THREADS_MAX", "1"}, {"HTTP_WORKER_THREADS", "1"}}, rlim_t{32}});
    const char* kPaused = "Accepting connections paused";
    boost::asio::io_context ioc;
    std::vector<boost::asio::ip::tcp::socket> held;
    for (int i = 0; i < 60; ++i) {
        boost::asio::ip::tcp::socket socket(ioc);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
        held.push_back(std::move(socket));
    }
    std::this_thread::sleep_for(1500ms);  // about fifteen retries
    auto count = [&] {
        const std::string log = server.log();
        std::size_t n = 0;
        for (auto p = log.find(kPaused); p != std::string::npos; p = log.find(kPaused, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(), 1u) << server.log();
    held.clear();
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        try {
            served = test::get(server.port(), "/health").status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(served) << server.log();
    EXPECT_EQ(count(), 1u);
}

}  // namespace
}  // namespace orvane::speech_server
