#include "speech_server/http/admission.h"

#include <functional>

namespace orvane::speech_server {

bool is_loopback_address(const boost::asio::ip::address& a) {
    if (a.is_v4()) return a.to_v4().is_loopback();
    if (a.is_v6()) {
        const auto v6 = a.to_v6();
        if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
        return v6.is_loopback();
    }
    return false;
}

std::size_t AddressHash::operator()(const boost::asio::ip::address& a) const {
    if (a.is_v4()) return std::hash<std::uint32_t>{}(a.to_v4().to_uint());
    const auto bytes = a.to_v6().to_bytes();
    std::size_t h = 0;
    for (unsigned char b : bytes) h = h * 131 + b;
    return h;
}

ConnectionCaps::ConnectionCaps(const HttpServerOptions& o)
    : max_total_(o.max_connections), max_per_peer_(o.max_connections_per_peer),
      max_loopback_(o.loopback_connections), max_reserve_(o.reserved_health_connections) {}

ConnectionSlot ConnectionCaps::admit(const boost::asio::ip::address& peer, bool& reserve_full) {
    reserve_full = false;
    std::lock_guard lock(mutex_);
    const bool loopback = is_loopback_address(peer);
    if (loopback && loopback_ < max_loopback_) {
        ++loopback_;
        return ConnectionSlot::loopback;
    }
    if (regular_ < max_total_) {
        unsigned& n = per_peer_[peer];
        if (n < max_per_peer_) {
            ++n;
            ++regular_;
            return ConnectionSlot::regular;
        }
    }
    if (!loopback) return ConnectionSlot::refused;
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
    } else if (slot == ConnectionSlot::loopback) {
        --loopback_;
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

InFlightCaps::Slot::Slot(Slot&& other) noexcept
    : caps_(other.caps_), class_(other.class_), lan_peer_(std::move(other.lan_peer_)) {
    other.caps_ = nullptr;
}

InFlightCaps::Slot& InFlightCaps::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        reset();
        caps_ = other.caps_;
        class_ = other.class_;
        lan_peer_ = std::move(other.lan_peer_);
        other.caps_ = nullptr;
    }
    return *this;
}

void InFlightCaps::Slot::reset() {
    if (caps_) caps_->release(class_, lan_peer_);
    caps_ = nullptr;
}

InFlightCaps::Slot InFlightCaps::try_acquire(RouteClass c, const boost::asio::ip::address& peer) {
    const auto i = static_cast<std::size_t>(c);
    std::lock_guard lock(mutex_);
    if (count_[i] >= max_[i]) return Slot();
    std::optional<boost::asio::ip::address> lan_peer;
    if (!is_loopback_address(peer)) {
        unsigned& mine = per_peer_[i][peer];
        if (mine >= std::max(1u, max_[i] / 2)) {
            if (mine == 0) per_peer_[i].erase(peer);
            return Slot();
        }
        ++mine;
        lan_peer = peer;
    }
    ++count_[i];
    return Slot(this, i, std::move(lan_peer));
}

void InFlightCaps::release(std::size_t i, const std::optional<boost::asio::ip::address>& lan_peer) {
    std::lock_guard lock(mutex_);
    --count_[i];
    if (!lan_peer) return;
    auto it = per_peer_[i].find(*lan_peer);
    if (it != per_peer_[i].end() && --it->second == 0) per_peer_[i].erase(it);
}

unsigned InFlightCaps::in_flight(RouteClass c) const {
    std::lock_guard lock(mutex_);
    return count_[static_cast<std::size_t>(c)];
}

}  // namespace orvane::speech_server
