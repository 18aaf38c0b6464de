#include "orvane/common/json_limits.h"

#include <algorithm>
#include <exception>
#include <string>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::common {
namespace {

using ParseError = nlohmann::json::parse_error;

// The library's parser calls these as it reads (its own loop keeps no call
// stack per level); the tree is put together here, one container at a time
// once its last member has been read, so nothing is copied and no key is
// looked up in the members before it.
template <class JsonT>
class TreeBuilder {
public:
    using number_integer_t = typename JsonT::number_integer_t;
    using number_unsigned_t = typename JsonT::number_unsigned_t;
    using number_float_t = typename JsonT::number_float_t;
    using string_t = typename JsonT::string_t;
    using binary_t = typename JsonT::binary_t;

    explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return add(JsonT(nullptr)); }
    bool boolean(bool value) { return add(JsonT(value)); }
    bool number_integer(number_integer_t value) { return add(JsonT(value)); }
    bool number_unsigned(number_unsigned_t value) { return add(JsonT(value)); }
    bool number_float(number_float_t value, const string_t&) { return add(JsonT(value)); }
    // The parser hands over its own buffer, which it clears before the next
    // token: taking the text saves a copy.
    bool string(string_t& value) { return add(JsonT(std::move(value))); }
    bool binary(binary_t& value) { return add(JsonT::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(true); }
    bool key(string_t& key) {
        frames_.back().keys.push_back(std::move(key));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        error_ = std::make_exception_ptr(error);
        return false;
    }

    JsonT take() { return std::move(root_); }
    [[noreturn]] void throw_refusal() const {
        if (too_deep_) throw JsonTooDeep(max_depth_);
        std::rethrow_exception(error_);
    }

private:
    struct Frame {
        explicit Frame(bool is_object) : object(is_object) {}
        bool object;
        std::vector<JsonT> values;   // the items of an array, the values of an object
        std::vector<string_t> keys;  // an object's key of each value
    };

    bool add(JsonT&& value) {
        if (frames_.empty()) {
            root_ = std::move(value);
        } else {
            frames_.back().values.push_back(std::move(value));
        }
        return true;
    }

    bool open(bool object) {
        if (frames_.size() >= max_depth_) {
            too_deep_ = true;
            return false;  // the parser stops here
        }
        frames_.emplace_back(object);
        return true;
    }

    bool close() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        return add(frame.object ? object_of(frame) : array_of(frame));
    }

    static JsonT array_of(Frame& frame) {
        JsonT array(JsonT::value_t::array);
        array.template get_ref<typename JsonT::array_t&>() = std::move(frame.values);
        return array;
    }

    static JsonT object_of(Frame& frame) {
        JsonT object(JsonT::value_t::object);
        auto& members = object.template get_ref<typename JsonT::object_t&>();
        std::vector<string_t>& keys = frame.keys;
        std::vector<JsonT>& values = frame.values;
        if constexpr (requires { members.reserve(std::size_t{}); }) {
            // Insertion order is kept (ordered_json): each distinct key in
            // the place where it first stood, with its last value.
            const std::vector<std::size_t> slots = slots_of(keys);
            std::size_t distinct = 0;
            for (std::size_t i = 0; i < slots.size(); ++i) distinct = std::max(distinct, slots[i] + 1);
            if (distinct == keys.size()) {
                members.reserve(keys.size());
                for (std::size_t i = 0; i < keys.size(); ++i) members.emplace_back(std::move(keys[i]), std::move(values[i]));
                return object;
            }
            std::vector<std::size_t> first(distinct, keys.size()), last(distinct);
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (first[slots[i]] == keys.size()) first[slots[i]] = i;
                last[slots[i]] = i;
            }
            members.reserve(distinct);
            for (std::size_t s = 0; s < distinct; ++s) members.emplace_back(std::move(keys[first[s]]), std::move(values[last[s]]));
        } else {
            for (std::size_t i = 0; i < keys.size(); ++i) members.insert_or_assign(std::move(keys[i]), std::move(values[i]));
        }
        return object;
    }

    // For each key, the number of its distinct key in order of first
    // appearance.
    static std::vector<std::size_t> slots_of(const std::vector<string_t>& keys) {
        std::vector<std::size_t> slots(keys.size());
        std::size_t distinct = 0;
        constexpr std::size_t kFewKeys = 8;
        if (keys.size() <= kFewKeys) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                std::size_t j = 0;
                while (j < i && keys[j] != keys[i]) ++j;
                slots[i] = j < i ? slots[j] : distinct++;
            }
            return slots;
        }
        // An open table of the first index of each key (plus one; zero is
        // free), at most half full: one allocation for the whole object.
        std::size_t size = 16;
        while (size < 2 * keys.size()) size *= 2;
        std::vector<std::size_t> first(size, 0);
        const std::hash<std::string_view> hash;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::size_t at = hash(keys[i]) & (size - 1);
            while (first[at] != 0 && keys[first[at] - 1] != keys[i]) at = (at + 1) & (size - 1);
            if (first[at] == 0) {
                first[at] = i + 1;
                slots[i] = distinct++;
            } else {
                slots[i] = slots[first[at] - 1];
            }
        }
        return slots;
    }

    std::size_t max_depth_;
    std::vector<Frame> frames_;
    JsonT root_;
    bool too_deep_ = false;
    std::exception_ptr error_;
};

ParseError refusal(const std::string& why) { return ParseError::create(101, 0, why, nullptr); }

template <class JsonT>
bool build(std::string_view text, TreeBuilder<JsonT>& builder) {
    const char* begin = text.empty() ? "" : text.data();
    return JsonT::sax_parse(begin, begin + text.size(), &builder);
}

}  // namespace

JsonTooDeep::JsonTooDeep(std::size_t limit)
    : ParseError(refusal("JSON nested deeper than " + std::to_string(limit) + " levels")) {}

JsonTooLarge::JsonTooLarge(std::size_t size, std::size_t limit)
    : ParseError(refusal("JSON text of " + std::to_string(size) + " bytes is longer than the limit of " +
                         std::to_string(limit))) {}

template <class JsonT>
JsonT parse_json(std::string_view text, JsonBounds bounds) {
    if (text.size() > bounds.max_bytes) throw JsonTooLarge(text.size(), bounds.max_bytes);
    TreeBuilder<JsonT> builder(bounds.max_depth);
    if (!build(text, builder)) builder.throw_refusal();
    return builder.take();
}

template <class JsonT>
JsonT parse_json_or_discarded(std::string_view text, JsonBounds bounds) {
    if (text.size() > bounds.max_bytes) return JsonT(JsonT::value_t::discarded);
    TreeBuilder<JsonT> builder(bounds.max_depth);
    if (!build(text, builder)) return JsonT(JsonT::value_t::discarded);
    return builder.take();
}

template nlohmann::json parse_json<nlohmann::json>(std::string_view, JsonBounds);
template nlohmann::ordered_json parse_json<nlohmann::ordered_json>(std::string_view, JsonBounds);
template nlohmann::json parse_json_or_discarded<nlohmann::json>(std::string_view, JsonBounds);
template nlohmann::ordered_json parse_json_or_discarded<nlohmann::ordered_json>(std::string_view, JsonBounds);

}  // namespace orvane::common
