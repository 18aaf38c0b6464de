/*
 * Names codec kinds, gives their fixed RTP numbers and keeps a call's payload map. The map is a
 * plain list searched from the front, so its order is kept and decides which number wins when a
 * codec appears twice. Every change goes through set, which keeps payload numbers unique.
 */
#include "telephony/payload_type.h"

#include <algorithm>

namespace orvane::telephony {

std::string_view payload_type_name(PayloadType type) {
    switch (type) {
        case PayloadType::PCMU: return "PCMU";
        case PayloadType::GSM: return "GSM";
        case PayloadType::PCMA: return "PCMA";
        case PayloadType::G722: return "G722";
        case PayloadType::L16: return "L16";
        case PayloadType::CN: return "CN";
        case PayloadType::G729: return "G729";
        case PayloadType::EVENT: return "EVENT";
        case PayloadType::UNKNOWN: break;
    }
    return "UNKNOWN";
}

std::optional<int> static_payload_number(PayloadType type) {
    switch (type) {
        case PayloadType::PCMU: return 0;
        case PayloadType::GSM: return 3;
        case PayloadType::PCMA: return 8;
        case PayloadType::G722: return 9;
        case PayloadType::L16: return 11;
        case PayloadType::CN: return 13;
        case PayloadType::G729: return 18;
        case PayloadType::EVENT:
        case PayloadType::UNKNOWN: break;
    }
    return std::nullopt;
}

bool is_transmit_codec(PayloadType type) {
    return type == PayloadType::G722 || type == PayloadType::PCMA || type == PayloadType::PCMU;
}

// Repeated numbers collapse: {9, G722}, {9, PCMA} leaves the single entry 9:PCMA.
PayloadMap::PayloadMap(std::initializer_list<Entry> entries) {
    for (const auto& [number, type] : entries) set(number, type);
}

// Replacing in place keeps the entry's rank. Order also counts in operator==, so maps with the
// same entries in another order are unequal.
void PayloadMap::set(int payload_number, PayloadType type) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.first == payload_number; });
    if (it != entries_.end()) {
        it->second = type;
    } else {
        entries_.emplace_back(payload_number, type);
    }
}

void PayloadMap::merge(const PayloadMap& other) {
    for (const auto& [number, type] : other.entries_) set(number, type);
}

std::optional<PayloadType> PayloadMap::find(int payload_number) const {
    for (const auto& [number, type] : entries_) {
        if (number == payload_number) return type;
    }
    return std::nullopt;
}

bool PayloadMap::contains_type(PayloadType type) const { return number_of(type).has_value(); }

// Several numbers may share a codec: with 8:PCMA, 96:PCMA the answer for PCMA is 8.
std::optional<int> PayloadMap::number_of(PayloadType type) const {
    for (const auto& [number, t] : entries_) {
        if (t == type) return number;
    }
    return std::nullopt;
}

// An empty map gives an empty string.
std::string PayloadMap::describe() const {
    std::string out;
    for (const auto& [number, type] : entries_) {
        if (!out.empty()) out += ", ";
        out += std::to_string(number);
        out += ':';
        out += payload_type_name(type);
    }
    return out;
}

}  // namespace orvane::telephony
