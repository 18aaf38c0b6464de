#pragma once
// Rotary position embedding, grouped-query attention and the key/value cache
// of a decoder stack.
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "tts/neural/tensor.h"

namespace orvane::tts::neural {

// Inverse frequencies base^(−2i/head_dim) for i < head_dim/2.
std::vector<float> rope_inv_freq(int64_t head_dim, double base);

// Rotates x (B, H, L, hd) in the half-split form over the whole head:
// feature i pairs with i + hd/2, row j sits at position offset + j and the
// pair turns by position · inv_freq[i]. `inv_freq` has hd/2 entries; a model
// that scales its frequencies passes its own.
Tensor rope(const Tensor& x, int64_t offset, const std::vector<float>& inv_freq);

enum class Mask { None, Causal };

// Read-only view of keys or values laid out (B, heads, len, hd) with rows of
// one head contiguous; heads may be spaced wider than `len` rows (a cache
// with spare capacity), so nothing is copied to attend over it.
struct KVView {
    const float* data = nullptr;
    int64_t batch = 0;
    int64_t heads = 0;
    int64_t len = 0;
    int64_t head_dim = 0;
    int64_t head_stride = 0;   // elements from one head to the next
    int64_t batch_stride = 0;  // elements from one batch entry to the next

    static KVView of(const Tensor& t);  // a contiguous (B, heads, len, hd) tensor
};

// softmax(q·kᵀ · scale [+ mask]) · v in float32, q (B, nh, L, hd) against nkv
// key/value heads: query head n uses key/value head n / (nh / nkv); the
// heads are never repeated. "Causal" is aligned bottom-right: query row j
// sees key rows up to S − L + j, S being the key count. Result (B, nh, L, hd).
Tensor attention(const Tensor& q, const KVView& k, const KVView& v, float scale, Mask mask);

// One sequence's queries against its own keys and values, for attention_many.
struct AttentionPart {
    Tensor q;  // (B, nh, L, hd)
    KVView k;
    KVView v;
    Mask mask = Mask::None;
    Tensor out;                // the result, as attention() gives it
    std::exception_ptr error;  // shapes that do not fit: the part is left out
};
// The attention of several independent sequences as one job over all their
// heads; each part's result is bit for bit what attention() gives it alone.
void attention_many(std::vector<AttentionPart>& parts, float scale);

// Keys and values of all positions a decoder layer has seen, for one
// generation. Storage grows by doubling, so appending one row at a time
// costs amortised constant copying.
class KVCache {
public:
    KVCache() = default;
    // A copy holds the stored positions and the same room to grow; the room
    // is not filled, so copying a voice's kept head costs its few positions,
    // not the whole capacity.
    KVCache(const KVCache& other);
    KVCache& operator=(const KVCache& other);
    KVCache(KVCache&&) noexcept = default;
    KVCache& operator=(KVCache&&) noexcept = default;

    // Appends k and v (B, nkv, L, hd) and returns views of all positions
    // stored so far, (B, nkv, offset + L, hd). The views stay valid until the
    // next update.
    std::pair<KVView, KVView> update_and_fetch(const Tensor& k, const Tensor& v);
    // Positions stored.
    int64_t offset() const { return len_; }
    int64_t capacity() const { return cap_; }

private:
    void grow(int64_t needed);
    // Space for `cap` positions, left unwritten (only stored positions are
    // ever read), with the stored positions of `from` copied in.
    void reallocate(int64_t cap, const float* from_keys, const float* from_values, int64_t from_cap);
    KVView view(const float* store) const;

    int64_t batch_ = 0;
    int64_t heads_ = 0;
    int64_t head_dim_ = 0;
    int64_t cap_ = 0;
    int64_t len_ = 0;
    std::unique_ptr<float[]> keys_;
    std::unique_ptr<float[]> values_;
};

}  // namespace orvane::tts::neural
