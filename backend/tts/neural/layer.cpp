#include "tts/neural/layer.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "tts/neural/ops.h"
#include "tts/neural/safetensors.h"

namespace neural {
namespace {

void require(bool ok, const std::string& what) {
    if (!ok) throw ShapeError("decoder layer: " + what);
}

std::string dims(const Matrix& m) { return "(" + std::to_string(m.rows()) + ", " + std::to_string(m.cols()) + ")"; }

}  // namespace

LayerWeights load_layer_weights(const WeightStore& store, const std::string& prefix) {
    LayerWeights w;
    const std::string a = prefix + "self_attn.";
    const std::string m = prefix + "mlp.";
    w.q_proj = store.matrix(a + "q_proj.weight");
    w.k_proj = store.matrix(a + "k_proj.weight");
    w.v_proj = store.matrix(a + "v_proj.weight");
    w.o_proj = store.matrix(a + "o_proj.weight");
    if (store.contains(a + "q_norm.weight")) w.q_norm = store.tensor(a + "q_norm.weight");
    if (store.contains(a + "k_norm.weight")) w.k_norm = store.tensor(a + "k_norm.weight");
    w.input_layernorm = store.tensor(prefix + "input_layernorm.weight");
    w.post_attention_layernorm = store.tensor(prefix + "post_attention_layernorm.weight");
    w.gate_proj = store.matrix(m + "gate_proj.weight");
    w.up_proj = store.matrix(m + "up_proj.weight");
    w.down_proj = store.matrix(m + "down_proj.weight");
    return w;
}

Layer::Layer(LayerWeights w, const LayerConfig& cfg)
    : nh_(cfg.num_heads),
      nkv_(cfg.num_kv_heads),
      hd_(cfg.head_dim),
      eps_(cfg.rms_eps),
      inv_freq_(cfg.rope_inv_freq.empty() ? rope_inv_freq(cfg.head_dim, cfg.rope_theta) : cfg.rope_inv_freq),
      inter_(w.gate_proj.rows()),
      scale_(static_cast<float>(1.0 / std::sqrt(static_cast<double>(cfg.head_dim)))) {
    require(nh_ > 0 && nkv_ > 0 && nh_ % nkv_ == 0, "heads " + std::to_string(nh_) + " are not a whole multiple of " +
                                                         std::to_string(nkv_) + " key/value heads");
    require(hd_ > 0 && hd_ % 2 == 0, "head_dim " + std::to_string(hd_) + " is not even");
    require(static_cast<int64_t>(inv_freq_.size()) == hd_ / 2, "rotary frequencies do not cover half a head");
    const int64_t hidden = w.q_proj.cols();
    require(w.q_proj.rows() == nh_ * hd_, "q_proj " + dims(w.q_proj) + " for " + std::to_string(nh_) + " heads");
    require(w.k_proj.rows() == nkv_ * hd_ && w.k_proj.cols() == hidden, "k_proj " + dims(w.k_proj));
    require(w.v_proj.rows() == nkv_ * hd_ && w.v_proj.cols() == hidden, "v_proj " + dims(w.v_proj));
    require(w.o_proj.rows() == hidden && w.o_proj.cols() == nh_ * hd_, "o_proj " + dims(w.o_proj));
    require(w.up_proj.rows() == inter_ && w.gate_proj.cols() == hidden && w.up_proj.cols() == hidden,
            "gate_proj " + dims(w.gate_proj) + " and up_proj " + dims(w.up_proj));
    require(w.down_proj.rows() == hidden && w.down_proj.cols() == inter_, "down_proj " + dims(w.down_proj));
    require(w.q_norm.empty() == w.k_norm.empty(), "only one of q_norm and k_norm");
    require(w.q_norm.empty() || (w.q_norm.numel() == hd_ && w.k_norm.numel() == hd_), "q/k norms of another width");
    require(w.input_layernorm.numel() == hidden && w.post_attention_layernorm.numel() == hidden,
            "layer norms of another width");

    wqkv_ = Linear(Matrix::concat_rows({w.q_proj, w.k_proj, w.v_proj}));
    wo_ = Linear(std::move(w.o_proj));
    qn_ = std::move(w.q_norm);
    kn_ = std::move(w.k_norm);
    ln1_ = std::move(w.input_layernorm);
    ln2_ = std::move(w.post_attention_layernorm);
    wgu_ = Linear(Matrix::concat_rows({w.gate_proj, w.up_proj}));
    wd_ = Linear(std::move(w.down_proj));
    // The separate matrices go now: the fused ones are the only copy.
    w.q_proj.reset();
    w.k_proj.reset();
    w.v_proj.reset();
    w.gate_proj.reset();
    w.up_proj.reset();
}

Tensor Layer::operator()(const Tensor& x, int64_t offset, Mask mask, KVCache* cache) const {
    if (x.empty() || x.rank() != 3 || x.dim(2) != hidden()) {
        throw ShapeError("decoder layer of width " + std::to_string(hidden()) + " applied to " + x.shape().to_string());
    }
    const int64_t batch = x.dim(0);
    const int64_t len = x.dim(1);
    const int64_t qd = nh_ * hd_;
    const int64_t kd = nkv_ * hd_;

    const Tensor qkv = wqkv_(rms_norm(x, ln1_, eps_));
    Tensor q = slice_last(qkv, 0, qd).reshape({batch, len, nh_, hd_});
    Tensor k = slice_last(qkv, qd, qd + kd).reshape({batch, len, nkv_, hd_});
    const Tensor v = transpose_0213(slice_last(qkv, qd + kd, qd + 2 * kd).reshape({batch, len, nkv_, hd_}));
    if (!qn_.empty()) {
        q = rms_norm(q, qn_, eps_);
        k = rms_norm(k, kn_, eps_);
    }
    q = rope(transpose_0213(q), offset, inv_freq_);
    k = rope(transpose_0213(k), offset, inv_freq_);

    Tensor o;
    if (cache != nullptr) {
        const auto [ck, cv] = cache->update_and_fetch(k, v);
        o = attention(q, ck, cv, scale_, mask);
    } else {
        o = attention(q, KVView::of(k), KVView::of(v), scale_, mask);
    }
    const Tensor h1 = add(x, wo_(transpose_0213(o).reshape({batch, len, qd})));
    const Tensor gu = wgu_(rms_norm(h1, ln2_, eps_));
    return add(h1, wd_(mul(silu(slice_last(gu, 0, inter_)), slice_last(gu, inter_, 2 * inter_))));
}

}  // namespace neural

namespace neural {

void StepBuffers::fit(const Layer& layer, int64_t rows) {
    const int64_t q = layer.num_heads() * layer.head_dim();
    const int64_t kv = layer.num_kv_heads() * layer.head_dim();
    auto grow = [rows](std::vector<float>& v, int64_t width) {
        const auto need = static_cast<size_t>(rows * width);
        if (v.size() < need) v.resize(need);
    };
    grow(qkv, q + 2 * kv);
    grow(attn, q);
    grow(gu, 2 * layer.inter());
    grow(act, layer.inter());
    grow(out, layer.hidden());
}

bool Layer::steps_in_team() const {
    for (const Linear* l : {&wqkv_, &wo_, &wgu_, &wd_}) {
        if (l->weight().type() == WeightType::F32 || !l->bias().empty()) return false;
    }
    return true;
}

void Layer::step(Team& team, float* x, int64_t n, int64_t offset, KVCache& cache, StepBuffers& b) const {
    const int64_t H = hidden();
    const int64_t qd = nh_ * hd_;
    const int64_t kd = nkv_ * hd_;
    const int64_t width = qd + 2 * kd;
    const int64_t half = hd_ / 2;
    const int64_t keys = offset + n;
    // Tasks of 32 rows, as the pool's products take them.
    constexpr int64_t kRows = 32;
    auto tasks = [](int64_t rows) { return (rows + kRows - 1) / kRows; };
    thread_local std::vector<float> xn, cs, sn, p, qrow, krow;
    xn.resize(static_cast<size_t>(n * H));

    // Query, key and value rows of the normed input (each thread norms and
    // rounds the input for itself).
    for (int64_t j = 0; j < n; ++j) rms_norm_row(x + j * H, ln1_.data(), H, eps_, xn.data() + j * H);
    {
        const kernels::RowProduct qkv(wqkv_.weight(), xn.data(), n);
        team.stage(tasks(width), [&](int64_t t) { qkv.rows(b.qkv.data(), t * kRows, std::min(width, (t + 1) * kRows)); });
    }

    // Per key/value head: its keys and values into the cache, then its
    // query heads attend over every position so far.
    cs.resize(static_cast<size_t>(n * half));
    sn.resize(static_cast<size_t>(n * half));
    for (int64_t j = 0; j < n; ++j) rope_angles(offset + j, inv_freq_, cs.data() + j * half, sn.data() + j * half);
    p.resize(static_cast<size_t>(keys));
    qrow.resize(static_cast<size_t>(hd_));
    krow.resize(static_cast<size_t>(hd_));
    const int64_t group = nh_ / nkv_;
    team.stage(nkv_, [&](int64_t g) {
        for (int64_t j = 0; j < n; ++j) {
            const float* k = b.qkv.data() + j * width + qd + g * hd_;
            if (!kn_.empty()) {
                rms_norm_row(k, kn_.data(), hd_, eps_, krow.data());
                k = krow.data();
            }
            rope_row(k, cs.data() + j * half, sn.data() + j * half, half, cache.key_row(0, g, offset + j));
            std::memcpy(cache.value_row(0, g, offset + j), b.qkv.data() + j * width + qd + kd + g * hd_,
                        static_cast<size_t>(hd_) * sizeof(float));
        }
        const KVView kv = cache.keys(keys);
        const KVView vv = cache.values(keys);
        for (int64_t h = g * group; h < (g + 1) * group; ++h) {
            for (int64_t i = 0; i < n; ++i) {
                const float* q = b.qkv.data() + i * width + h * hd_;
                if (!qn_.empty()) {
                    rms_norm_row(q, qn_.data(), hd_, eps_, krow.data());
                    q = krow.data();
                }
                rope_row(q, cs.data() + i * half, sn.data() + i * half, half, qrow.data());
                float* o = b.attn.data() + i * qd + h * hd_;
                std::fill(o, o + hd_, 0.0f);
                attend_row(qrow.data(), kv.data + g * kv.head_stride, vv.data + g * vv.head_stride, keys - n + i + 1,
                           hd_, scale_, p.data(), o);
            }
        }
    });

    // Output projection and the first residual, row by row.
    auto residual = [&](const kernels::RowProduct& product, int64_t t) {
        const int64_t r0 = t * kRows;
        const int64_t r1 = std::min(H, r0 + kRows);
        product.rows(b.out.data(), r0, r1);
        for (int64_t j = 0; j < n; ++j)
            for (int64_t r = r0; r < r1; ++r) x[j * H + r] = x[j * H + r] + b.out[static_cast<size_t>(j * H + r)];
    };
    {
        const kernels::RowProduct wo(wo_.weight(), b.attn.data(), n);
        team.stage(tasks(H), [&](int64_t t) { residual(wo, t); });
    }

    // Gate and up rows of the same features in one task, so the gated
    // activation of a task's features needs no other task.
    for (int64_t j = 0; j < n; ++j) rms_norm_row(x + j * H, ln2_.data(), H, eps_, xn.data() + j * H);
    {
        const kernels::RowProduct gu(wgu_.weight(), xn.data(), n);
        team.stage(tasks(inter_), [&](int64_t t) {
            const int64_t f0 = t * kRows;
            const int64_t f1 = std::min(inter_, f0 + kRows);
            gu.rows(b.gu.data(), f0, f1);
            gu.rows(b.gu.data(), inter_ + f0, inter_ + f1);
            for (int64_t j = 0; j < n; ++j) {
                const float* gate = b.gu.data() + j * 2 * inter_;
                for (int64_t r = f0; r < f1; ++r) b.act[static_cast<size_t>(j * inter_ + r)] = silu(gate[r]) * gate[inter_ + r];
            }
        });
    }

    // Down projection and the second residual.
    const kernels::RowProduct down(wd_.weight(), b.act.data(), n);
    team.stage(tasks(H), [&](int64_t t) { residual(down, t); });
}

}  // namespace neural
