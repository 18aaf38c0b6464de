#pragma once
// Two network namespaces of the test's own joined by a veth pair: the
// server's, with its loopback and 10.213.0.1, and a LAN of peer addresses
// 10.213.0.2 onwards. A socket belongs to the namespace its thread was in
// when it was made, and a thread starts in the namespace of the thread that
// made it; so does a process.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::speech_server::test {

class TestNetwork {
public:
    static constexpr const char* kServerAddress = "10.213.0.1";

    explicit TestNetwork(int lan_addresses = 8) : tag_(std::to_string(::getpid())) {
        if (::geteuid() != 0) {
            why_ = "network namespaces need root";
            return;
        }
        const std::string s = server_ns(), l = lan_ns(), vs = "vs" + tag_, vl = "vl" + tag_;
        std::vector<std::string> steps = {
            "ip netns add " + s, "ip netns add " + l,
            "ip link add " + vs + " netns " + s + " type veth peer name " + vl + " netns " + l,
            "ip -n " + s + " link set lo up", "ip -n " + s + " addr add " + kServerAddress + "/24 dev " + vs,
            "ip -n " + s + " link set " + vs + " up", "ip -n " + l + " link set " + vl + " up"};
        for (int i = 0; i < lan_addresses; ++i) steps.push_back("ip -n " + l + " addr add " + lan_address(i) + "/24 dev " + vl);
        for (const auto& step : steps) {
            if (std::system((step + " 2>/dev/null").c_str()) != 0) {
                why_ = "cannot set up the test network: " + step;
                return;
            }
        }
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        server_ = ::open(("/run/netns/" + s).c_str(), O_RDONLY | O_CLOEXEC);
        lan_ = ::open(("/run/netns/" + l).c_str(), O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || server_ < 0 || lan_ < 0) why_ = "cannot open the test network's namespaces";
    }
    ~TestNetwork() {
        if (original_ >= 0) ::setns(original_, CLONE_NEWNET);
        for (int fd : {original_, server_, lan_}) if (fd >= 0) ::close(fd);
        (void)std::system(("ip netns del " + server_ns() + " 2>/dev/null").c_str());
        (void)std::system(("ip netns del " + lan_ns() + " 2>/dev/null").c_str());
    }
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    // The i-th LAN peer address, from 0.
    static std::string lan_address(int i) { return "10.213.0." + std::to_string(2 + i); }

    const std::string& unavailable() const { return why_; }
    void enter_server() { ASSERT_EQ(::setns(server_, CLONE_NEWNET), 0); }
    void enter_lan() { ASSERT_EQ(::setns(lan_, CLONE_NEWNET), 0); }
    void leave() { ASSERT_EQ(::setns(original_, CLONE_NEWNET), 0); }
    // For threads other than the test's: false when the thread could not move.
    bool join_lan() const { return ::setns(lan_, CLONE_NEWNET) == 0; }

private:
    std::string server_ns() const { return "orvane-srv-" + tag_; }
    std::string lan_ns() const { return "orvane-lan-" + tag_; }
    std::string tag_, why_;
    int original_ = -1, server_ = -1, lan_ = -1;
};

// A socket from `source` (a LAN address; the thread must be in the LAN's
// namespace) to the server's address and `port`. Throws on failure.
inline boost::asio::ip::tcp::socket connect_from(boost::asio::io_context& ioc, const std::string& source,
                                                 std::uint16_t port, const char* server = TestNetwork::kServerAddress) {
    boost::asio::ip::tcp::socket socket(ioc);
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::make_address(source), 0});
    socket.connect({boost::asio::ip::make_address(server), port});
    return socket;
}

}  // namespace orvane::speech_server::test
