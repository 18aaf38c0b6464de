#pragma once
// One Qwen3 (or Llama) transformer decoder layer: pre-norm attention with
// optional per-head q/k norms, rotary positions and grouped-query heads,
// then a SiLU-gated feed-forward block. Query, key and value come from one
// fused product, gate and up from another.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "tts/neural/attention.h"
#include "tts/neural/linear.h"
#include "tts/neural/matrix.h"
#include "tts/neural/tensor.h"

namespace orvane::tts::neural {

class WeightStore;

struct LayerConfig {
    int64_t num_heads = 0;     // nh
    int64_t num_kv_heads = 0;  // nkv; nh is a whole multiple of it
    int64_t head_dim = 0;      // hd
    float rms_eps = 1e-6f;
    double rope_theta = 10000.0;
    // Rotary frequencies to use instead of rope_theta^(−2i/hd) (hd/2 values),
    // for models that scale them.
    std::vector<float> rope_inv_freq;
};

// The weights of one layer as a model stores them, projections (out, in).
// q_norm and k_norm are empty for layers without them.
struct LayerWeights {
    Matrix q_proj, k_proj, v_proj, o_proj;
    Tensor q_norm, k_norm;
    Tensor input_layernorm, post_attention_layernorm;
    Matrix gate_proj, up_proj, down_proj;
};

// Reads the weights of the layer whose tensor names start with `prefix`
// (for example "talker.model.layers.3."): self_attn.{q,k,v,o}_proj.weight,
// self_attn.{q,k}_norm.weight when present, input_layernorm.weight,
// post_attention_layernorm.weight and mlp.{gate,up,down}_proj.weight.
LayerWeights load_layer_weights(const WeightStore& store, const std::string& prefix);

// One sequence's share of a batch of rows (Layer::rows): its next `rows`
// rows, at the positions after those its own cache holds.
struct RowSegment {
    int64_t rows = 0;
    KVCache* cache = nullptr;
    std::exception_ptr error;  // set when this sequence's own part failed
};

class Layer {
public:
    // Fuses q/k/v and gate/up into two matrices and drops the separate ones,
    // so only one copy of each weight stays. Weights that do not fit the
    // configuration raise ShapeError.
    Layer(LayerWeights weights, const LayerConfig& config);

    // x (B, L, hidden) -> (B, L, hidden). `offset` is the position of x's
    // first row; with a cache, this call's keys and values are appended and
    // attention runs over every stored position.
    Tensor operator()(const Tensor& x, int64_t offset, Mask mask, KVCache* cache = nullptr) const;

    // x (R, hidden): the rows of several sequences one after another, R the
    // sum of the segments' rows; -> (R, hidden). Each segment's rows are
    // appended to its own cache (which every segment must have, a cache of
    // its own) and attend causally over it; the products run once over all
    // rows and each row's result is a function of its own sequence alone,
    // bit for bit what it gets as the only segment. A segment whose own part
    // fails (its cache does not fit) gets the error and zero rows; the
    // others go on.
    Tensor rows(const Tensor& x, std::vector<RowSegment>& segments) const;

    int64_t num_heads() const { return nh_; }
    int64_t num_kv_heads() const { return nkv_; }
    int64_t head_dim() const { return hd_; }
    int64_t hidden() const { return wo_.out_features(); }
    int64_t inter() const { return inter_; }
    float scale() const { return scale_; }
    const Linear& wqkv() const { return wqkv_; }
    const Linear& wgu() const { return wgu_; }
    const Linear& wo() const { return wo_; }
    const Linear& wd() const { return wd_; }

private:
    // The rotated queries and keys and the values (B, heads, L, hd) of the
    // fused projection's output qkv (B, L, ·) for positions from `offset`.
    struct Heads {
        Tensor q, k, v;
    };
    Heads heads(const Tensor& qkv, int64_t offset) const;
    // The block after attention: o (…, nh·hd) of the rows x (…, hidden).
    Tensor after_attention(const Tensor& x, const Tensor& o, Tensor (Linear::*product)(const Tensor&) const) const;

    Linear wqkv_;
    Linear wo_;
    Tensor qn_;
    Tensor kn_;
    Tensor ln1_;
    Tensor ln2_;
    Linear wgu_;
    Linear wd_;
    int64_t nh_;
    int64_t nkv_;
    int64_t hd_;
    float eps_;
    std::vector<float> inv_freq_;
    int64_t inter_;
    float scale_;
};

}  // namespace orvane::tts::neural
