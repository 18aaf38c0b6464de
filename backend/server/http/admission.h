#pragma once
// Who gets a connection and a request slot. Decisions are made at once: a
// connection or request past its cap is refused, never queued.
#include "server/http/server_options.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace hubrin {

bool is_loopback_address(const boost::asio::ip::address& a);

enum class ConnectionSlot { refused, regular, reserve };

// Open connections, in total and per peer address, and the reserve that
// keeps a loopback /health answerable while the regular slots are taken.
class ConnectionCaps {
public:
    explicit ConnectionCaps(const HttpServerOptions& options);

    // regular while the caps allow; reserve for a loopback peer past them
    // when a reserved slot is free (`reserve_free` false: the caller must
    // free one first, or the peer is refused); refused otherwise.
    ConnectionSlot admit(const boost::asio::ip::address& peer, bool& reserve_full);
    void release(ConnectionSlot slot, const boost::asio::ip::address& peer);

    std::size_t open_regular() const;

private:
    struct AddressHash {
        std::size_t operator()(const boost::asio::ip::address& a) const;
    };
    const unsigned max_total_;
    const unsigned max_per_peer_;
    const unsigned max_reserve_;
    mutable std::mutex mutex_;
    std::size_t regular_ = 0;
    std::size_t reserve_ = 0;
    std::unordered_map<boost::asio::ip::address, unsigned, AddressHash> per_peer_;
};

// Requests in flight per route class.
class InFlightCaps {
public:
    explicit InFlightCaps(const HttpServerOptions& options);

    // Holds one slot of a class until destroyed; false when the class was full.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept : counter_(other.counter_) { other.counter_ = nullptr; }
        Slot& operator=(Slot&& other) noexcept;
        ~Slot() { reset(); }
        explicit operator bool() const { return counter_ != nullptr; }
        void reset();

    private:
        friend class InFlightCaps;
        explicit Slot(std::atomic<unsigned>* counter) : counter_(counter) {}
        std::atomic<unsigned>* counter_ = nullptr;
    };

    Slot try_acquire(RouteClass route_class);
    unsigned in_flight(RouteClass route_class) const;

private:
    std::array<unsigned, kRouteClassCount> max_;
    std::array<std::atomic<unsigned>, kRouteClassCount> count_{};
};

}  // namespace hubrin
