#include "tts/neural/attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tts/neural/compute_pool.h"

namespace orvane::tts::neural {
namespace {

// Eight independent partial sums, so the loop vectorises without reordering
// a single float chain.
inline float dot(const float* a, const float* b, int64_t n) {
    float acc[8] = {};
    int64_t k = 0;
    for (; k + 8 <= n; k += 8)
        for (int u = 0; u < 8; ++u) acc[u] += a[k + u] * b[k + u];
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; k < n; ++k) s += a[k] * b[k];
    return s;
}

}  // namespace

std::vector<float> rope_inv_freq(int64_t head_dim, double base) {
    std::vector<float> inv(static_cast<size_t>(head_dim / 2));
    for (int64_t i = 0; i < head_dim / 2; ++i) {
        inv[static_cast<size_t>(i)] =
            static_cast<float>(std::pow(base, -2.0 * static_cast<double>(i) / static_cast<double>(head_dim)));
    }
    return inv;
}

Tensor rope(const Tensor& x, int64_t offset, const std::vector<float>& inv_freq) {
    if (x.empty() || x.dtype() != DType::F32 || x.rank() != 4 || x.dim(3) % 2 != 0 ||
        static_cast<int64_t>(inv_freq.size()) != x.dim(3) / 2) {
        throw ShapeError("rotary embedding with " + std::to_string(inv_freq.size()) + " frequencies of shape " +
                         x.shape().to_string());
    }
    const int64_t rows = x.dim(0) * x.dim(1);
    const int64_t len = x.dim(2);
    const int64_t hd = x.dim(3);
    const int64_t half = hd / 2;
    // cos/sin per (row position, frequency), shared by every head.
    std::vector<float> cs(static_cast<size_t>(len * half));
    std::vector<float> sn(static_cast<size_t>(len * half));
    for (int64_t j = 0; j < len; ++j) {
        const auto pos = static_cast<float>(offset + j);
        for (int64_t i = 0; i < half; ++i) {
            const float angle = pos * inv_freq[static_cast<size_t>(i)];
            cs[static_cast<size_t>(j * half + i)] = std::cos(angle);
            sn[static_cast<size_t>(j * half + i)] = std::sin(angle);
        }
    }
    Tensor out = Tensor::zeros(x.shape());
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t j = 0; j < len; ++j) {
            const float* src = x.data() + (r * len + j) * hd;
            float* dst = out.data() + (r * len + j) * hd;
            const float* c = cs.data() + j * half;
            const float* s = sn.data() + j * half;
            for (int64_t i = 0; i < half; ++i) {
                const float a = src[i];
                const float b = src[i + half];
                dst[i] = a * c[i] - b * s[i];
                dst[i + half] = b * c[i] + a * s[i];
            }
        }
    }
    return out;
}

KVView KVView::of(const Tensor& t) {
    if (t.empty() || t.dtype() != DType::F32 || t.rank() != 4) {
        throw ShapeError("keys or values need shape (B, heads, len, hd), not " + t.shape().to_string());
    }
    return KVView{t.data(), t.dim(0), t.dim(1), t.dim(2), t.dim(3), t.dim(2) * t.dim(3), t.dim(1) * t.dim(2) * t.dim(3)};
}

namespace {

void check_attention(const Tensor& q, const KVView& k, const KVView& v, Mask mask) {
    if (q.empty() || q.dtype() != DType::F32 || q.rank() != 4) {
        throw ShapeError("attention queries need shape (B, heads, L, hd), not " + q.shape().to_string());
    }
    const int64_t batch = q.dim(0), nh = q.dim(1), len = q.dim(2), hd = q.dim(3);
    const int64_t nkv = k.heads;
    const int64_t keys = k.len;
    if (k.batch != batch || v.batch != batch || k.head_dim != hd || v.head_dim != hd || v.heads != nkv ||
        v.len != keys || nkv == 0 || nh % nkv != 0) {
        throw ShapeError("attention of queries " + q.shape().to_string() + " over " + std::to_string(nkv) +
                         " key/value heads of " + std::to_string(keys) + " rows");
    }
    if (mask == Mask::Causal && keys < len) {
        throw ShapeError("causal attention of " + std::to_string(len) + " queries over " + std::to_string(keys) +
                         " keys");
    }
}

// Query head n of batch entry b: out must be zero there.
void attend_head(const Tensor& q, const KVView& k, const KVView& v, float scale, Mask mask, int64_t b, int64_t n,
                 Tensor& out) {
    const int64_t nh = q.dim(1), len = q.dim(2), hd = q.dim(3);
    const int64_t group = nh / k.heads;
    const int64_t keys = k.len;
    const int64_t g = n / group;
    const float* kh = k.data + b * k.batch_stride + g * k.head_stride;
    const float* vh = v.data + b * v.batch_stride + g * v.head_stride;
    std::vector<float> p(static_cast<size_t>(keys));
    for (int64_t i = 0; i < len; ++i) {
        const float* qi = q.data() + ((b * nh + n) * len + i) * hd;
        float* oi = out.data() + ((b * nh + n) * len + i) * hd;
        const int64_t visible = mask == Mask::Causal ? keys - len + i + 1 : keys;
        float top = -std::numeric_limits<float>::infinity();
        for (int64_t s = 0; s < visible; ++s) {
            p[static_cast<size_t>(s)] = dot(qi, kh + s * hd, hd) * scale;
            top = std::max(top, p[static_cast<size_t>(s)]);
        }
        float sum = 0.0f;
        for (int64_t s = 0; s < visible; ++s) {
            p[static_cast<size_t>(s)] = std::exp(p[static_cast<size_t>(s)] - top);
            sum += p[static_cast<size_t>(s)];
        }
        const float inv = 1.0f / sum;
        for (int64_t s = 0; s < visible; ++s) {
            const float w = p[static_cast<size_t>(s)] * inv;
            const float* vs = vh + s * hd;
            for (int64_t d = 0; d < hd; ++d) oi[d] += w * vs[d];
        }
    }
}

// Small jobs are not worth waking the pool.
constexpr int64_t kPooledWork = 256 * 1024;

}  // namespace

Tensor attention(const Tensor& q, const KVView& k, const KVView& v, float scale, Mask mask) {
    check_attention(q, k, v, mask);
    const int64_t nh = q.dim(1);
    Tensor out = Tensor::zeros(q.shape());
    auto head = [&](int64_t task) { attend_head(q, k, v, scale, mask, task / nh, task % nh, out); };
    const int64_t tasks = q.dim(0) * nh;
    if (q.dim(2) * k.len * q.dim(3) * tasks < kPooledWork) {
        for (int64_t t = 0; t < tasks; ++t) head(t);
    } else {
        compute_pool().run(tasks, head);
    }
    return out;
}

void attention_many(std::vector<AttentionPart>& parts, float scale) {
    // Task t of part p is p's head t, counted over its batch entries.
    std::vector<std::pair<size_t, int64_t>> tasks;
    int64_t work = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
        AttentionPart& part = parts[p];
        try {
            check_attention(part.q, part.k, part.v, part.mask);
            part.out = Tensor::zeros(part.q.shape());
        } catch (...) {
            part.error = std::current_exception();
            continue;
        }
        const int64_t heads = part.q.dim(0) * part.q.dim(1);
        for (int64_t t = 0; t < heads; ++t) tasks.emplace_back(p, t);
        work += part.q.dim(2) * part.k.len * part.q.dim(3) * heads;
    }
    auto head = [&](int64_t task) {
        const auto [p, t] = tasks[static_cast<size_t>(task)];
        AttentionPart& part = parts[p];
        const int64_t nh = part.q.dim(1);
        attend_head(part.q, part.k, part.v, scale, part.mask, t / nh, t % nh, part.out);
    };
    const auto n = static_cast<int64_t>(tasks.size());
    if (work < kPooledWork) {
        for (int64_t t = 0; t < n; ++t) head(t);
    } else {
        compute_pool().run(n, head);
    }
}

std::pair<KVView, KVView> KVCache::update_and_fetch(const Tensor& k, const Tensor& v) {
    if (k.empty() || k.dtype() != DType::F32 || k.rank() != 4 || !(k.shape() == v.shape())) {
        throw ShapeError("cache update with keys " + k.shape().to_string() + " and values " + v.shape().to_string());
    }
    if (len_ == 0 && cap_ == 0) {
        batch_ = k.dim(0);
        heads_ = k.dim(1);
        head_dim_ = k.dim(3);
    } else if (k.dim(0) != batch_ || k.dim(1) != heads_ || k.dim(3) != head_dim_) {
        throw ShapeError("cache of " + std::to_string(heads_) + " heads of " + std::to_string(head_dim_) +
                         " features updated with " + k.shape().to_string());
    }
    const int64_t add = k.dim(2);
    if (len_ + add > cap_) grow(len_ + add);
    const auto row = static_cast<size_t>(head_dim_);
    for (int64_t b = 0; b < batch_; ++b) {
        for (int64_t h = 0; h < heads_; ++h) {
            const int64_t src = (b * heads_ + h) * add * head_dim_;
            const int64_t dst = ((b * heads_ + h) * cap_ + len_) * head_dim_;
            std::memcpy(keys_.get() + dst, k.data() + src, static_cast<size_t>(add) * row * sizeof(float));
            std::memcpy(values_.get() + dst, v.data() + src, static_cast<size_t>(add) * row * sizeof(float));
        }
    }
    len_ += add;
    return {view(keys_.get()), view(values_.get())};
}

KVCache::KVCache(const KVCache& other)
    : batch_(other.batch_), heads_(other.heads_), head_dim_(other.head_dim_), len_(other.len_) {
    if (other.cap_ > 0) reallocate(other.cap_, other.keys_.get(), other.values_.get(), other.cap_);
}

KVCache& KVCache::operator=(const KVCache& other) {
    if (this != &other) {
        KVCache copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void KVCache::grow(int64_t needed) {
    // At least 256 positions, then doubling.
    const int64_t cap = std::max({needed, cap_ * 2, int64_t{256}});
    std::unique_ptr<float[]> keys = std::move(keys_);
    std::unique_ptr<float[]> values = std::move(values_);
    reallocate(cap, keys.get(), values.get(), cap_);
}

void KVCache::reallocate(int64_t cap, const float* from_keys, const float* from_values, int64_t from_cap) {
    const auto size = static_cast<size_t>(batch_ * heads_ * cap * head_dim_);
    // Not value-initialised: the pages of the room are touched only when
    // positions are written there.
    auto keys = std::unique_ptr<float[]>(new float[size]);
    auto values = std::unique_ptr<float[]>(new float[size]);
    for (int64_t bh = 0; len_ > 0 && bh < batch_ * heads_; ++bh) {
        const auto bytes = static_cast<size_t>(len_ * head_dim_) * sizeof(float);
        std::memcpy(keys.get() + bh * cap * head_dim_, from_keys + bh * from_cap * head_dim_, bytes);
        std::memcpy(values.get() + bh * cap * head_dim_, from_values + bh * from_cap * head_dim_, bytes);
    }
    keys_ = std::move(keys);
    values_ = std::move(values);
    cap_ = cap;
}

KVView KVCache::view(const float* store) const {
    return KVView{store, batch_, heads_, len_, head_dim_, cap_ * head_dim_, heads_ * cap_ * head_dim_};
}

}  // namespace orvane::tts::neural
