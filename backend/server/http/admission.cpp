#include "server/http/admission.h"

#include <functional>

namespace hubrin {

bool is_loopback_address(const boost::asio::ip::address& a) {
    if (a.is_v4()) return a.to_v4().is_loopback();
    if (a.is_v6()) {
        const auto v6 = a.to_v6();
        if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
        return v6.is_loopback();
    }
    return false;
}

std::size_t ConnectionCaps::AddressHash::operator()(const boost::asio::ip::address& a) const {
    if (a.is_v4()) return std::hash<std::uint32_t>{}(a.to_v4().to_uint());
    const auto bytes = a.to_v6().to_bytes();
    std::size_t h = 0;
    for (unsigned char b : bytes) h = h * 131 + b;
    return h;
}

ConnectionCaps::ConnectionCaps(const HttpServerOptions& o)
    : max_total_(o.max_connections), max_per_peer_(o.max_connections_per_peer),
      max_reserve_(o.reserved_health_connections) {}

ConnectionSlot ConnectionCaps::admit(const boost::asio::ip::address& peer, bool& reserve_full) {
    reserve_full = false;
    std::lock_guard lock(mutex_);
    if (regular_ < max_total_) {
        unsigned& n = per_peer_[peer];
        if (n < max_per_peer_) {
            ++n;
            ++regular_;
            return ConnectionSlot::regular;
        }
    }
    if (!is_loopback_address(peer)) return ConnectionSlot::refused;
    if (reserve_ >= max_reserve_) {
        reserve_full = true;
        return ConnectionSlot::refused;
    }
    ++reserve_;
    return ConnectionSlot::reserve;
}

void ConnectionCaps::release(ConnectionSlot slot, const boost::asio::ip::address& peer) {
    std::lock_guard lock(mutex_);
    if (slot == ConnectionSlot::reserve) {
        --reserve_;
    } else if (slot == ConnectionSlot::regular) {
        --regular_;
        auto it = per_peer_.find(peer);
        if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    }
}

std::size_t ConnectionCaps::open_regular() const {
    std::lock_guard lock(mutex_);
    return regular_;
}

InFlightCaps::InFlightCaps(const HttpServerOptions& o) : max_(o.max_in_flight) {}

InFlightCaps::Slot& InFlightCaps::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        reset();
        counter_ = other.counter_;
        other.counter_ = nullptr;
    }
    return *this;
}

void InFlightCaps::Slot::reset() {
    if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
    counter_ = nullptr;
}

InFlightCaps::Slot InFlightCaps::try_acquire(RouteClass c) {
    const auto i = static_cast<std::size_t>(c);
    auto& counter = count_[i];
    unsigned n = counter.load(std::memory_order_relaxed);
    do {
        if (n >= max_[i]) return Slot();
    } while (!counter.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    return Slot(&counter);
}

unsigned InFlightCaps::in_flight(RouteClass c) const {
    return count_[static_cast<std::size_t>(c)].load(std::memory_order_relaxed);
}

}  // namespace hubrin
