/*
 * Converts telephone audio to PCM16 and back, and between sample rates. The G.711 and 8-bit
 * functions work sample by sample through two shared templates and keep nothing between calls. The
 * G.722 classes each own a spandsp coder whose history makes the order of frames matter, so each
 * stream and direction needs its own object. convert_rate returns its history to the caller, who
 * passes it to the next call.
 */
#include "telephony/codecs.h"

#include <numeric>
#include <stdexcept>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/g722.h>
}

namespace orvane::telephony {
namespace {

template <typename F>
Bytes map_samples(ByteView pcm16, F f) {
    const std::vector<std::int16_t> s = pcm16_samples(pcm16);
    Bytes out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = f(s[i]);
    return out;
}

template <typename F>
Bytes expand_bytes(ByteView in, F f) {
    std::vector<std::int16_t> s(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) s[i] = f(in[i]);
    return pcm16_bytes(s);
}

}  // namespace

Bytes alaw_from_pcm16(ByteView pcm16) {
    return map_samples(pcm16, [](std::int16_t v) { return linear_to_alaw(v); });
}
Bytes ulaw_from_pcm16(ByteView pcm16) {
    return map_samples(pcm16, [](std::int16_t v) { return linear_to_ulaw(v); });
}
Bytes pcm16_from_alaw(ByteView alaw) {
    return expand_bytes(alaw, [](std::uint8_t v) { return alaw_to_linear(v); });
}
Bytes pcm16_from_ulaw(ByteView ulaw) {
    return expand_bytes(ulaw, [](std::uint8_t v) { return ulaw_to_linear(v); });
}
// Silence sits at 128, so 0 becomes -32768 and 255 becomes 32512; both ends fit 16 bits.
Bytes pcm16_from_u8(ByteView pcm8) {
    return expand_bytes(pcm8, [](std::uint8_t v) { return static_cast<std::int16_t>((v - 128) * 256); });
}

struct G722Encoder::State {
    g722_encode_state_t* s = nullptr;
};

G722Encoder::G722Encoder() : state_(std::make_unique<State>()) {
    // A null first argument makes spandsp allocate the state, which is why the destructor has to
    // free it.
    state_->s = g722_encode_init(nullptr, 64000, 0);
    if (!state_->s) throw std::runtime_error("G.722-Encoder konnte nicht angelegt werden.");
}

G722Encoder::~G722Encoder() { g722_encode_free(state_->s); }

Bytes G722Encoder::encode(std::span<const std::int16_t> samples) {
    // The coder takes samples in pairs and would read one past an odd count;
    // such a count is completed by repeating its last sample.
    std::vector<std::int16_t> padded;
    if (samples.size() % 2 != 0) {
        padded.assign(samples.begin(), samples.end());
        padded.push_back(samples.back());
        // The span now points into `padded`, which is declared outside this block so that it
        // outlives the encode call.
        samples = padded;
    }
    Bytes out(samples.size() / 2);
    const int n = g722_encode(state_->s, out.data(), samples.data(), static_cast<int>(samples.size()));
    out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
    return out;
}

struct G722Decoder::State {
    g722_decode_state_t* s = nullptr;
};

G722Decoder::G722Decoder() : state_(std::make_unique<State>()) {
    state_->s = g722_decode_init(nullptr, 64000, 0);
    if (!state_->s) throw std::runtime_error("G.722-Decoder konnte nicht angelegt werden.");
}

G722Decoder::~G722Decoder() { g722_decode_free(state_->s); }

Bytes G722Decoder::decode(ByteView g722) {
    // Sized for two samples per byte with a little room to spare, then cut to the count the
    // decoder reports; a negative count gives empty audio.
    std::vector<std::int16_t> out(2 * g722.size() + 2);
    const int n = g722_decode(state_->s, out.data(), g722.data(), static_cast<int>(g722.size()));
    out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
    return pcm16_bytes(out);
}

// `d` says how far the next output lies before `cur`, in units where an input sample is `out`
// steps and an output sample `in` steps. These units come from the reduced rates, so a state fits
// only later calls with the same ratio.
RateConversion convert_rate(ByteView pcm16, int in_rate, int out_rate, const std::optional<RateConverterState>& state) {
    if (in_rate <= 0 || out_rate <= 0) throw std::invalid_argument("Abtastraten muessen positiv sein.");
    const int g = std::gcd(in_rate, out_rate);
    const long long in = in_rate / g;
    const long long out = out_rate / g;
    // Starting at -out puts the first input sample at exactly d = 0, so it comes out unmixed.
    RateConverterState st = state.value_or(RateConverterState{-out, 0, 0});
    const std::vector<std::int16_t> samples = pcm16_samples(pcm16);
    std::vector<std::int16_t> result;
    result.reserve(static_cast<std::size_t>((static_cast<long long>(samples.size()) * out) / in + 2));
    std::size_t next = 0;
    for (;;) {
        while (st.d < 0) {
            // The only exit: input is used up while d is still negative, and that remainder
            // carries the position into the next call.
            if (next == samples.size()) return {pcm16_bytes(result), st};
            st.prev = st.cur;
            st.cur = static_cast<int>(samples[next++]) * 65536;
            st.d += out;
        }
        while (st.d >= 0) {
            // Here 0 <= d < out, so the weights add up to one. For 8 to 16 kHz (in 1, out 2), d =
            // 1 gives the midpoint of `prev` and `cur`, then d = 0 gives `cur` itself.
            const double v = (static_cast<double>(st.prev) * static_cast<double>(st.d) +
                              static_cast<double>(st.cur) * static_cast<double>(out - st.d)) /
                             static_cast<double>(out);
            // Back to 16 bits by an arithmetic shift (rounds towards minus infinity).
            result.push_back(static_cast<std::int16_t>(static_cast<int>(v) >> 16));
            st.d -= in;
        }
    }
}

}  // namespace orvane::telephony
