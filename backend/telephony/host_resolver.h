#pragma once
// Host names of SDP offers resolved on a few threads of their own, so that
// a slow name server holds no call's signalling.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::telephony {

// The numeric address of a host name or literal; none when it resolves to nothing.
using HostResolver = std::function<std::optional<std::string>(const std::string& host)>;
// The system's resolver (the first address found).
std::optional<std::string> resolve_host(const std::string& host);
// Every address a host name or literal stands for, numeric; empty when none.
std::vector<std::string> resolve_host_all(const std::string& host);

class HostResolverPool {
public:
    using Done = std::function<void(std::optional<std::string>)>;
    // `threads` workers run `resolve`; `done` runs on a worker with the result.
    HostResolverPool(HostResolver resolve, std::size_t threads);
    ~HostResolverPool();
    HostResolverPool(const HostResolverPool&) = delete;
    HostResolverPool& operator=(const HostResolverPool&) = delete;

    // False once stopped.
    bool submit(std::string host, Done done);
    // Drops what waits and waits for the lookups that run (the resolver
    // cannot be interrupted). Safe to call twice.
    void stop();

private:
    void run();

    HostResolver resolve_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::pair<std::string, Done>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace orvane::telephony
