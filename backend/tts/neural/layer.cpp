#include "tts/neural/layer.h"

#include <algorithm>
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

Layer::Heads Layer::heads(const Tensor& qkv, int64_t offset) const {
    const int64_t batch = qkv.dim(0);
    const int64_t len = qkv.dim(1);
    const int64_t qd = nh_ * hd_;
    const int64_t kd = nkv_ * hd_;
    Tensor q = slice_last(qkv, 0, qd).reshape({batch, len, nh_, hd_});
    Tensor k = slice_last(qkv, qd, qd + kd).reshape({batch, len, nkv_, hd_});
    Tensor v = transpose_0213(slice_last(qkv, qd + kd, qd + 2 * kd).reshape({batch, len, nkv_, hd_}));
    if (!qn_.empty()) {
        q = rms_norm(q, qn_, eps_);
        k = rms_norm(k, kn_, eps_);
    }
    return {rope(transpose_0213(q), offset, inv_freq_), rope(transpose_0213(k), offset, inv_freq_), std::move(v)};
}

Tensor Layer::after_attention(const Tensor& x, const Tensor& o, Tensor (Linear::*product)(const Tensor&) const) const {
    const Tensor h1 = add(x, (wo_.*product)(o));
    const Tensor gu = (wgu_.*product)(rms_norm(h1, ln2_, eps_));
    return add(h1, (wd_.*product)(mul(silu(slice_last(gu, 0, inter_)), slice_last(gu, inter_, 2 * inter_))));
}

Tensor Layer::operator()(const Tensor& x, int64_t offset, Mask mask, KVCache* cache) const {
    if (x.empty() || x.rank() != 3 || x.dim(2) != hidden()) {
        throw ShapeError("decoder layer of width " + std::to_string(hidden()) + " applied to " + x.shape().to_string());
    }
    const int64_t batch = x.dim(0);
    const int64_t len = x.dim(1);
    const Heads h = heads(wqkv_(rms_norm(x, ln1_, eps_)), offset);
    Tensor o;
    if (cache != nullptr) {
        const auto [ck, cv] = cache->update_and_fetch(h.k, h.v);
        o = attention(h.q, ck, cv, scale_, mask);
    } else {
        o = attention(h.q, KVView::of(h.k), KVView::of(h.v), scale_, mask);
    }
    return after_attention(x, transpose_0213(o).reshape({batch, len, nh_ * hd_}), &Linear::operator());
}

Tensor Layer::rows(const Tensor& x, std::vector<RowSegment>& segments) const {
    int64_t total = 0;
    for (const RowSegment& s : segments) {
        if (s.rows <= 0 || s.cache == nullptr) throw ShapeError("decoder layer: a segment without rows or cache");
        total += s.rows;
    }
    if (x.empty() || x.rank() != 2 || x.dim(1) != hidden() || x.dim(0) != total) {
        throw ShapeError("decoder layer of width " + std::to_string(hidden()) + " applied to rows " +
                         x.shape().to_string() + " of segments with " + std::to_string(total) + " rows");
    }
    const int64_t qd = nh_ * hd_;
    const Tensor qkv = wqkv_.rowwise(rms_norm(x, ln1_, eps_));
    // Each sequence's heads against its own cache, all heads in one job.
    std::vector<AttentionPart> parts(segments.size());
    int64_t first = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        RowSegment& s = segments[i];
        const int64_t len = s.rows;
        try {
            const Tensor part = slice_axis(qkv, 0, first, first + len).reshape({1, len, qkv.dim(1)});
            Heads h = heads(part, s.cache->offset());
            const auto [ck, cv] = s.cache->update_and_fetch(h.k, h.v);
            parts[i].q = std::move(h.q);
            parts[i].k = ck;
            parts[i].v = cv;
            parts[i].mask = len > 1 ? Mask::Causal : Mask::None;
        } catch (...) {
            s.error = std::current_exception();
        }
        first += len;
    }
    std::vector<AttentionPart> live;
    std::vector<size_t> live_of;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].error) continue;
        live.push_back(std::move(parts[i]));
        live_of.push_back(i);
    }
    attention_many(live, scale_);
    std::vector<Tensor> o(segments.size());
    for (size_t j = 0; j < live.size(); ++j) {
        RowSegment& s = segments[live_of[j]];
        if (live[j].error) {
            s.error = live[j].error;
            continue;
        }
        o[live_of[j]] = transpose_0213(live[j].out).reshape({s.rows, qd});
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        if (o[i].empty()) o[i] = Tensor::zeros({segments[i].rows, qd});
    }
    Tensor out = after_attention(x, concatenate(o, 0), &Linear::rowwise);
    first = 0;
    for (const RowSegment& s : segments) {
        if (s.error) std::fill(out.data() + first * hidden(), out.data() + (first + s.rows) * hidden(), 0.0f);
        first += s.rows;
    }
    return out;
}

}  // namespace orvane::tts::neural
