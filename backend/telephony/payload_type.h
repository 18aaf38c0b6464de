#pragma once
// Codec kinds of RTP payloads and the payload map of a call (RTP payload
// number → codec kind, in the order the offer listed them).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::telephony {

// The telephone codecs this layer speaks, telephone events, and the other
// kinds an offer may name (kept so offers can be logged and filtered).
enum class PayloadType { PCMU, GSM, PCMA, G722, L16, CN, G729, EVENT, UNKNOWN };

// The codec's name as SDP and the logs write it ("G722", "PCMA", "EVENT", ...).
std::string_view payload_type_name(PayloadType type);
// The static RTP payload number of a codec kind (PCMU 0, PCMA 8, G722 9, ...);
// none for kinds that only have dynamic numbers (telephone events).
std::optional<int> static_payload_number(PayloadType type);
// True for the three codecs the media session can send.
bool is_transmit_codec(PayloadType type);

class PayloadMap {
public:
    using Entry = std::pair<int, PayloadType>;

    PayloadMap() = default;
    PayloadMap(std::initializer_list<Entry> entries);

    // Adds an entry at the end, or replaces the codec of an existing number in place.
    void set(int payload_number, PayloadType type);
    // Merges `other` in: existing numbers are replaced, new ones appended.
    void merge(const PayloadMap& other);
    std::optional<PayloadType> find(int payload_number) const;
    bool contains_type(PayloadType type) const;
    // The first payload number with this codec kind.
    std::optional<int> number_of(PayloadType type) const;

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    bool operator==(const PayloadMap&) const = default;

    // "9:G722, 8:PCMA, 101:EVENT"
    std::string describe() const;

private:
    std::vector<Entry> entries_;
};

}  // namespace orvane::telephony
