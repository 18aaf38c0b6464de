#include "tts/neural/layer.h"

#include <cmath>
#include <utility>

#include "tts/neural/ops.h"
#include "tts/neural/safetensors.h"

namespace orvane::tts::neural {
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

}  // namespace orvane::tts::neural
