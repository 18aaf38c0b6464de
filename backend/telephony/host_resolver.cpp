/*
 * Looks up host names through the system resolver and runs such lookups on a small pool of worker
 * threads. submit queues a job under the lock, a worker takes it in run and calls the job's
 * callback itself. stop sets the flag that ends the workers and then joins them.
 */
#include "telephony/host_resolver.h"

#include "telephony/logging.h"
#include "telephony/udp_socket.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace orvane::telephony {

std::vector<std::string> resolve_host_all(const std::string& host) {
    // A literal address is answered here without asking a name server.
    if (auto ip = normalized_ip(host)) return {*ip};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing one socket type keeps the system from listing each address once per type; the search
    // below drops repeats that remain and keeps the resolver's order.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return {};
    std::vector<std::string> out;
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
        std::array<char, NI_MAXHOST> buf{};
        if (getnameinfo(a->ai_addr, a->ai_addrlen, buf.data(), buf.size(), nullptr, 0, NI_NUMERICHOST) != 0) continue;
        if (std::find(out.begin(), out.end(), buf.data()) == out.end()) out.emplace_back(buf.data());
    }
    freeaddrinfo(res);
    return out;
}

std::optional<std::string> resolve_host(const std::string& host) {
    auto all = resolve_host_all(host);
    if (all.empty()) return std::nullopt;
    return all.front();
}

HostResolverPool::HostResolverPool(HostResolver resolve, std::size_t threads) : resolve_(std::move(resolve)) {
    // A thread count of 0 still gives one worker, as queued jobs would otherwise never run.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
}

HostResolverPool::~HostResolverPool() { stop(); }

bool HostResolverPool::submit(std::string host, Done done) {
    std::lock_guard guard(lock_);
    if (stopping_) return false;
    queue_.emplace_back(std::move(host), std::move(done));
    cv_.notify_one();
    return true;
}

// Callbacks of dropped jobs are never called. Must be called from outside the pool's workers,
// since a thread cannot join itself.
void HostResolverPool::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        queue_.clear();
        cv_.notify_all();
    }
    // Joined with the lock released, because a worker needs it to wake and see `stopping_`.
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void HostResolverPool::run() {
    while (true) {
        std::pair<std::string, Done> job;
        {
            std::unique_lock guard(lock_);
            cv_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without the lock, so a slow lookup blocks neither submit nor the other workers. An
        // exception leaving the thread would end the process, so it is logged and the worker goes
        // on.
        try {
            std::optional<std::string> ip = resolve_(job.first);
            job.second(std::move(ip));
        } catch (const std::exception& e) {
            logger()->error("Namensaufloesung von {}: {}", job.first, e.what());
        } catch (...) {
            logger()->error("Namensaufloesung von {}: unbekannter Fehler", job.first);
        }
    }
}

}  // namespace orvane::telephony
