/*
 * Counts open connections and running requests against fixed caps, and answers at once whether one
 * more fits. Both classes guard their counters with one mutex and depend on every grant being paid
 * back once: a connection by handing release() the slot kind that admit() returned, a request by
 * its Slot, which pays back when reset or destroyed. Loopback peers are told apart first, because
 * they draw on counters of their own.
 */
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
    // Unsigned wrap-around is harmless here. For ::1 the fifteen zero bytes leave h at 0 and the
    // last one makes it 1.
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
    // With a loopback pool of 2, a third loopback connection falls through to the shared slots and
    // there counts against its address like a LAN peer's.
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
        // Set only here, so the caller can tell a loopback peer that lacks just a reserved slot
        // from a LAN peer refused outright.
        reserve_full = true;
        return ConnectionSlot::refused;
    }
    ++reserve_;
    return ConnectionSlot::reserve;
}

// The slot kind must be the one admit() gave: a loopback peer may hold any of the three, so the
// address alone can't tell which counter to lower. A refused slot changes nothing.
void ConnectionCaps::release(ConnectionSlot slot, const boost::asio::ip::address& peer) {
    std::lock_guard lock(mutex_);
    if (slot == ConnectionSlot::reserve) {
        --reserve_;
    } else if (slot == ConnectionSlot::loopback) {
        --loopback_;
    } else if (slot == ConnectionSlot::regular) {
        --regular_;
        auto it = per_peer_.find(peer);
        // Dropping the entry at zero keeps the map no larger than the set of peers now holding
        // shared slots.
        if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    }
}

std::size_t ConnectionCaps::open_regular() const {
    std::lock_guard lock(mutex_);
    return regular_;
}

// At least one waiting body is allowed per peer; a configured 0 would otherwise refuse every LAN
// request whose body is still to come.
InFlightCaps::InFlightCaps(const HttpServerOptions& o)
    : max_(o.max_in_flight), waiting_per_peer_(std::max(1u, o.waiting_bodies_per_peer)) {}

InFlightCaps::Slot::Slot(Slot&& other) noexcept
    : caps_(other.caps_), class_(other.class_), lan_peer_(std::move(other.lan_peer_)), waiting_(other.waiting_) {
    // The emptied source no longer releases in its destructor, so the slot is given back once.
    other.caps_ = nullptr;
}

InFlightCaps::Slot& InFlightCaps::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        // Gives back the slot held so far before taking the other; without the self-check this
        // would release the very slot being assigned.
        reset();
        caps_ = other.caps_;
        class_ = other.class_;
        lan_peer_ = std::move(other.lan_peer_);
        waiting_ = other.waiting_;
        other.caps_ = nullptr;
    }
    return *this;
}

void InFlightCaps::Slot::body_arrived() {
    if (caps_ && waiting_ && lan_peer_) caps_->end_waiting(class_, *lan_peer_);
    // Cleared so that a second call, or the later release, doesn't lower the waiting count again.
    waiting_ = false;
}

void InFlightCaps::Slot::reset() {
    if (caps_) caps_->release(class_, lan_peer_, waiting_);
    caps_ = nullptr;
}

namespace {

unsigned count_of(const std::unordered_map<boost::asio::ip::address, unsigned, AddressHash>& map,
                  const boost::asio::ip::address& peer) {
    const auto it = map.find(peer);
    return it == map.end() ? 0 : it->second;
}

void decrement(std::unordered_map<boost::asio::ip::address, unsigned, AddressHash>& map, const boost::asio::ip::address& peer) {
    auto it = map.find(peer);
    if (it != map.end() && --it->second == 0) map.erase(it);
}

}  // namespace

// The caller must hold mutex_, which isn't recursive.
bool InFlightCaps::has_room_locked(std::size_t i, const boost::asio::ip::address& peer, bool loopback, bool body_waiting) const {
    if (loopback) return loopback_count_[i] < max_[i];
    if (lan_count_[i] >= max_[i]) return false;
    // A cap of 5 gives one address 2 slots; a cap of 1 would give 0, hence the floor of 1.
    if (count_of(per_peer_[i], peer) >= std::max(1u, max_[i] / 2)) return false;
    return !body_waiting || count_of(waiting_[i], peer) < waiting_per_peer_;
}

bool InFlightCaps::has_room(RouteClass c, const boost::asio::ip::address& peer, bool body_waiting) const {
    std::lock_guard lock(mutex_);
    return has_room_locked(static_cast<std::size_t>(c), peer, is_loopback_address(peer), body_waiting);
}

InFlightCaps::Slot InFlightCaps::try_acquire(RouteClass c, const boost::asio::ip::address& peer, bool body_waiting) {
    const auto i = static_cast<std::size_t>(c);
    const bool loopback = is_loopback_address(peer);
    std::lock_guard lock(mutex_);
    // Check and count share one lock, so two callers can't both take the last slot.
    if (!has_room_locked(i, peer, loopback, body_waiting)) return Slot();
    if (loopback) {
        ++loopback_count_[i];
        // No address is stored, which is how release() later recognises a loopback slot; its
        // waiting body isn't counted either.
        return Slot(this, i, std::nullopt, false);
    }
    ++lan_count_[i];
    ++per_peer_[i][peer];
    if (body_waiting) ++waiting_[i][peer];
    return Slot(this, i, peer, body_waiting);
}

void InFlightCaps::end_waiting(std::size_t i, const boost::asio::ip::address& lan_peer) {
    std::lock_guard lock(mutex_);
    decrement(waiting_[i], lan_peer);
}

void InFlightCaps::release(std::size_t i, const std::optional<boost::asio::ip::address>& lan_peer, bool waiting) {
    std::lock_guard lock(mutex_);
    if (!lan_peer) {
        --loopback_count_[i];
        return;
    }
    --lan_count_[i];
    decrement(per_peer_[i], *lan_peer);
    if (waiting) decrement(waiting_[i], *lan_peer);
}

unsigned InFlightCaps::in_flight(RouteClass c) const {
    std::lock_guard lock(mutex_);
    const auto i = static_cast<std::size_t>(c);
    return lan_count_[i] + loopback_count_[i];
}

}  // namespace orvane::speech_server
