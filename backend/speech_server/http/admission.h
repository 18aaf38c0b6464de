#pragma once
// Who gets a connection and a request slot. Decisions are made at once: a
// connection or request past its cap is refused, never queued.
#include "speech_server/http/server_options.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace orvane::speech_server {

bool is_loopback_address(const boost::asio::ip::address& a);

enum class ConnectionSlot { refused, regular, loopback, reserve };

struct AddressHash {
    std::size_t operator()(const boost::asio::ip::address& a) const;
};

// Open connections: the loopback pool, the shared slots (in total and per
// peer address), and the reserve that keeps a loopback /health answerable
// while every other slot is taken.
class ConnectionCaps {
public:
    explicit ConnectionCaps(const HttpServerOptions& options);

    // regular while the caps allow (a loopback peer first from its own
    // pool, then from the shared slots); reserve for a loopback peer past them
    // when a reserved slot is free (`reserve_free` false: the caller must
    // free one first, or the peer is refused); refused otherwise.
    ConnectionSlot admit(const boost::asio::ip::address& peer, bool& reserve_full);
    void release(ConnectionSlot slot, const boost::asio::ip::address& peer);

    std::size_t open_regular() const;

private:
    const unsigned max_total_;
    const unsigned max_per_peer_;
    const unsigned max_loopback_;
    const unsigned max_reserve_;
    mutable std::mutex mutex_;
    std::size_t regular_ = 0;   // shared slots taken
    std::size_t loopback_ = 0;  // loopback pool slots taken
    std::size_t reserve_ = 0;
    std::unordered_map<boost::asio::ip::address, unsigned, AddressHash> per_peer_;
};

// Requests in flight per route class. Loopback peers (the desktop app) count
// against a cap of their own, as large as the LAN's, so LAN peers can never
// take the app's slots. One LAN address holds at most half of a class's LAN
// slots (at least one), and at most `waiting_bodies_per_peer` of them for
// requests whose body is still arriving, so that one machine cannot take
// them all, nor hold them with bodies it never sends.
class InFlightCaps {
public:
    explicit InFlightCaps(const HttpServerOptions& options);

    // Holds one slot of a class until destroyed; false when the class, or
    // the peer's share of it, was full.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        ~Slot() { reset(); }
        explicit operator bool() const { return caps_ != nullptr; }
        // The request's body has arrived: it no longer counts as waiting.
        void body_arrived();
        void reset();

    private:
        friend class InFlightCaps;
        Slot(InFlightCaps* caps, std::size_t route_class, std::optional<boost::asio::ip::address> lan_peer, bool waiting)
            : caps_(caps), class_(route_class), lan_peer_(std::move(lan_peer)), waiting_(waiting) {}
        InFlightCaps* caps_ = nullptr;
        std::size_t class_ = 0;
        std::optional<boost::asio::ip::address> lan_peer_;  // none for a loopback peer
        bool waiting_ = false;
    };

    // `body_waiting`: the request's body is still arriving.
    Slot try_acquire(RouteClass route_class, const boost::asio::ip::address& peer, bool body_waiting = false);
    // Whether try_acquire would succeed now (for a reply that promises to read
    // a body, 100 Continue).
    bool has_room(RouteClass route_class, const boost::asio::ip::address& peer, bool body_waiting) const;
    unsigned in_flight(RouteClass route_class) const;

private:
    bool has_room_locked(std::size_t route_class, const boost::asio::ip::address& peer, bool loopback, bool body_waiting) const;
    void release(std::size_t route_class, const std::optional<boost::asio::ip::address>& lan_peer, bool waiting);
    void end_waiting(std::size_t route_class, const boost::asio::ip::address& lan_peer);

    using PerPeer = std::unordered_map<boost::asio::ip::address, unsigned, AddressHash>;
    std::array<unsigned, kRouteClassCount> max_;
    unsigned waiting_per_peer_;
    mutable std::mutex mutex_;
    std::array<unsigned, kRouteClassCount> lan_count_{};
    std::array<unsigned, kRouteClassCount> loopback_count_{};
    std::array<PerPeer, kRouteClassCount> per_peer_;
    std::array<PerPeer, kRouteClassCount> waiting_;
};

}  // namespace orvane::speech_server
