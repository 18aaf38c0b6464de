#pragma once
// Rotary position embedding, grouped-query attention and the key/value cache
// of a decoder stack.
#include <cstdint>
#include <utility>
#include <vector>

#include "tts/neural/tensor.h"

namespace neural {

// Inverse frequencies base^(−2i/head_dim) for i < head_dim/2.
std::vector<float> rope_inv_freq(int64_t head_dim, double base);

// Rotates x (B, H, L, hd) in the half-split form over the whole head:
// feature i pairs with i + hd/2, row j sits at position offset + j and the
// pair turns by position · inv_freq[i]. `inv_freq` has hd/2 entries; a model
// that scales its frequencies passes its own.
Tensor rope(const Tensor& x, int64_t offset, const std::vector<float>& inv_freq);

// The pieces of rope() for one row: the cosines and sines of one position
// (hd/2 each), and a row of hd values turned by them (dst may not be src).
void rope_angles(int64_t position, const std::vector<float>& inv_freq, float* cos_out, float* sin_out);
void rope_row(const float* src, const float* c, const float* s, int64_t half, float* dst);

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

// One query row of attention() against the first `visible` rows of one
// key/value head (rows of head_dim values, contiguous): `out` (head_dim) is
// added to, so it starts at zero; `p` is scratch of `visible` values.
void attend_row(const float* q, const float* keys, const float* values, int64_t visible, int64_t head_dim,
                float scale, float* p, float* out);

// Keys and values of all positions a decoder layer has seen, for one
// generation. Storage grows by doubling, so appending one row at a time
// costs amortised constant copying.
class KVCache {
public:
    // Appends k and v (B, nkv, L, hd) and returns views of all positions
    // stored so far, (B, nkv, offset + L, hd). The views stay valid until the
    // next update.
    std::pair<KVView, KVView> update_and_fetch(const Tensor& k, const Tensor& v);
    // Positions stored.
    int64_t offset() const { return len_; }
    // Counts `len` positions as stored, keeping the rows already there and
    // making room for the rest, which are then written in place through
    // key_row and value_row (b, head, position) — by several threads at once
    // when each writes its own heads. Pointers stay valid until the next
    // resize or update.
    void resize(int64_t batch, int64_t heads, int64_t head_dim, int64_t len);
    float* key_row(int64_t b, int64_t h, int64_t pos);
    float* value_row(int64_t b, int64_t h, int64_t pos);
    // Views of the first `len` stored positions.
    KVView keys(int64_t len) const;
    KVView values(int64_t len) const;
    int64_t capacity() const { return cap_; }

private:
    void grow(int64_t needed);
    KVView view(const std::vector<float>& store) const;

    int64_t batch_ = 0;
    int64_t heads_ = 0;
    int64_t head_dim_ = 0;
    int64_t cap_ = 0;
    int64_t len_ = 0;
    std::vector<float> keys_;
    std::vector<float> values_;
};

}  // namespace neural
