/*
 * Checks the transformer layer against itself: the same rows go through it by different routes,
 * and the results must agree. The routes are one causal pass from offset 0, rows fed singly
 * through a key/value cache, and several sequences in one pass over segments. For this to hold,
 * the offset passed in has to equal the number of rows already cached, and the calls on one cache
 * have to follow row order, since each call appends to it. The last tests build layers directly,
 * to see which weight matrices stay in memory and which configurations are refused.
 */
#include <gtest/gtest.h>

#include <memory>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/tts_fixtures.h"
#include "orvane/testing/float_close.h"
#include "tts/neural/layer.h"
#include "tts/neural/ops.h"
#include "tts/neural/safetensors.h"

namespace orvane::tts::neural {
namespace {

using neural_test::close;

// Gives each test its own weights, store and layer. Members are destroyed in reverse order of
// declaration, so the layer and the store go before the directory they were loaded from; keep dir_
// first.
class LayerProperties : public ::testing::Test {
protected:
    void SetUp() override {
        // The files have to be on disk before the store opens the directory, and the same shape_
        // feeds both the weights and the layer's configuration, so the two agree.
        tts_fixtures::write_fixture(5, dir_.path(), 2, shape_);
        store_ = std::make_unique<WeightStore>(WeightStore::open(dir_.path()));
        layer_ = std::make_unique<Layer>(load_layer_weights(*store_, "model.layers.0."), tts_fixtures::layer_config(shape_));
    }

    // A fresh generator on each call makes the rows depend on n and seed alone. The tests rely on
    // this when they ask for the same rows again instead of keeping them.
    Tensor rows(int64_t n, uint64_t seed = 9) const {
        tts_fixtures::SeededValues rnd(seed);
        return Tensor::from({1, n, shape_.hidden}, rnd.take(static_cast<size_t>(n * shape_.hidden), 1.0f));
    }

    // Copies row j of the first batch entry into a tensor of shape {1, 1, w}. Row 2 is the values
    // from 2 * w up to, but not including, 3 * w; j has to be below x.dim(1).
    static Tensor row(const Tensor& x, int64_t j) {
        const int64_t w = x.dim(2);
        const auto v = x.values();
        return Tensor::from({1, 1, w}, std::vector<float>(v.begin() + j * w, v.begin() + (j + 1) * w));
    }

    orvane::testing::TempDir dir_;
    tts_fixtures::ModelShape shape_;
    std::unique_ptr<WeightStore> store_;
    std::unique_ptr<Layer> layer_;
};

TEST_F(LayerProperties, OneCachedRowEqualsTheLastRowOfACausalRecompute) {
    const Tensor x = rows(6);
    KVCache cache;
    (void)(*layer_)(slice_axis(x, 1, 0, 5), 0, Mask::Causal, &cache);
    EXPECT_EQ(cache.offset(), 5);
    // A single new row may look at everything cached and at itself, so it needs no mask: row 5
    // sees rows 0 to 5, just what the causal mask leaves to the last of six rows.
    const Tensor step = (*layer_)(row(x, 5), 5, Mask::None, &cache);
    const Tensor full = (*layer_)(x, 0, Mask::Causal);
    EXPECT_TRUE(close(step.values(), last_row(full).values(), 1e-5));
}

TEST_F(LayerProperties, RowsFedOneByOneEqualTheCausalBatch) {
    const int64_t n = 7;
    const Tensor x = rows(n);
    const Tensor batch = (*layer_)(x, 0, Mask::Causal);
    KVCache cache;
    std::vector<Tensor> out;
    // j is both the row's index and its offset, because exactly j rows are in the cache when it is
    // fed.
    for (int64_t j = 0; j < n; ++j) out.push_back((*layer_)(row(x, j), j, Mask::None, &cache));
    EXPECT_TRUE(close(concatenate(out, 1).values(), batch.values(), 1e-5));
    EXPECT_GE(cache.capacity(), n);
}

TEST_F(LayerProperties, ACopiedCacheGoesOnAsTheOriginalAndApartFromIt) {
    // A voice's kept head is copied into every generation: the copy must
    // hold the stored positions, grow past its room on its own, and leave
    // the original as it was.
    const int64_t n = 300;  // past the first room of 256 positions
    const Tensor head = rows(3, 5);
    const Tensor x = rows(n, 9);
    KVCache kept;
    (void)(*layer_)(head, 0, Mask::Causal, &kept);
    // Copy construction here and copy assignment below are separate operations, so both are tried.
    // Both happen while kept holds only the three head rows.
    KVCache copy = kept;
    KVCache assigned;
    assigned = kept;
    EXPECT_EQ(copy.offset(), 3);
    std::vector<Tensor> from_copy;
    // The head takes positions 0 to 2, so row j stands at 3 + j and the last one at 302. The cache
    // ends with 303 positions and has to grow on the way.
    for (int64_t j = 0; j < n; ++j) from_copy.push_back((*layer_)(row(x, j), 3 + j, Mask::None, &copy));
    EXPECT_GE(copy.capacity(), 3 + n);
    EXPECT_EQ(kept.offset(), 3);
    const Tensor whole = (*layer_)(concatenate({head, x}, 1), 0, Mask::Causal);
    // Row 0 of from_copy is row 3 of the whole run, hence the slice from 3 to 303.
    EXPECT_TRUE(close(concatenate(from_copy, 1).values(), slice_axis(whole, 1, 3, 3 + n).values(), 1e-4));
    // The original and the assigned copy still answer for the head alone.
    const Tensor next = row(x, 0);
    // These calls append to kept and assigned, so they have to come after the check that
    // kept.offset() is still 3. Both caches hold just the head, as the copy did when it produced
    // from_copy[0].
    EXPECT_TRUE(close((*layer_)(next, 3, Mask::None, &kept).values(), from_copy[0].values(), 1e-6));
    EXPECT_TRUE(close((*layer_)(next, 3, Mask::None, &assigned).values(), from_copy[0].values(), 1e-6));
}

TEST_F(LayerProperties, PositionsFollowOffsetPlusRow) {
    const Tensor x = rows(4);
    // Attention sees only distances between positions: shifting every row by
    // the same offset, with nothing cached, changes nothing.
    EXPECT_TRUE(close((*layer_)(x, 5, Mask::Causal).values(), (*layer_)(x, 0, Mask::Causal).values(), 1e-5));
    // Rows fed at offset n after n cached rows match one run from 0.
    const Tensor prefix = rows(3, 21);
    const Tensor whole = (*layer_)(concatenate({prefix, x}, 1), 0, Mask::Causal);
    KVCache cache;
    (void)(*layer_)(prefix, 0, Mask::Causal, &cache);
    // Four rows at once after three cached ones: the causal mask has to leave row j all three
    // cached rows as well as rows 0 to j of this call.
    const Tensor tail = (*layer_)(x, 3, Mask::Causal, &cache);
    EXPECT_TRUE(close(tail.values(), slice_axis(whole, 1, 3, 7).values(), 1e-5));

    // The rotation itself: other offsets give other q and k, and row j at
    // offset 5 is row 5 + j at offset 0.
    tts_fixtures::SeededValues rnd(4);
    const Tensor q = Tensor::from({1, 2, 8, 8}, rnd.take(128, 1.0f));
    const auto inv = rope_inv_freq(8, 10000.0);
    const Tensor at0 = rope(q, 0, inv);
    // Rows 5, 6 and 7 are cut out and rotated from offset 5, so each gets the position it has in
    // at0.
    const Tensor at5 = rope(slice_axis(q, 2, 5, 8), 5, inv);
    EXPECT_TRUE(close(at5.values(), slice_axis(at0, 2, 5, 8).values(), 1e-6));
    // The counterpart to the shift check above: the rotated values do change with the offset, so
    // the unchanged layer output comes from the attention and not from a rotation that ignores its
    // offset.
    EXPECT_FALSE(close(rope(q, 5, inv).values(), at0.values(), 1e-3));
}

// Rows of several sequences through one pass: each sequence's rows are bit
// for bit what it gets as the only segment (whatever stands beside it, a
// prompt of several rows or one row after a long cache), close to the
// one-sequence layer, and its cache grows as alone. A sequence whose cache
// does not fit gets its error; the others are unchanged.
TEST_F(LayerProperties, RowsOfSeveralSequencesEachGetTheirOwnValues) {
    struct Sequence {
        int64_t cached;  // rows already in its cache
        int64_t rows;    // rows of this pass
        uint64_t seed;
    };
    // Covers an empty cache, a short and a longer one, and passes of one row and of several.
    // Together they make 3 + 1 + 2 + 1 = 7 rows, cut at 0-3, 3-4, 4-6 and 6-7.
    const Sequence seqs[] = {{0, 3, 41}, {5, 1, 42}, {2, 2, 43}, {12, 1, 44}};
    // Fills a cache with q.cached rows from another seed than the pass itself, and leaves it empty
    // when there are none. Running it twice for one sequence gives equal caches.
    auto prime = [&](const Sequence& q, KVCache& cache) {
        if (q.cached > 0) (void)(*layer_)(rows(q.cached, q.seed + 100), 0, Mask::Causal, &cache);
    };
    std::vector<Tensor> alone, reference;
    for (const Sequence& q : seqs) {
        KVCache cache;
        prime(q, cache);
        // Copied before the segment pass, which appends to cache; the reference run needs the
        // state from before it.
        KVCache ref_cache = cache;
        std::vector<RowSegment> one{{q.rows, &cache, nullptr}};
        alone.push_back(layer_->rows(rows(q.rows, q.seed).reshape({q.rows, shape_.hidden}), one));
        ASSERT_FALSE(one[0].error);
        EXPECT_EQ(cache.offset(), q.cached + q.rows);
        reference.push_back((*layer_)(rows(q.rows, q.seed), q.cached, q.rows > 1 ? Mask::Causal : Mask::None, &ref_cache));
    }
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "the second sequence's cache does not fit" : "all fit");
        // Sized once and not grown afterwards: the segments keep pointers to the elements, which a
        // reallocation would leave dangling.
        std::vector<KVCache> caches(std::size(seqs));
        std::vector<Tensor> inputs;
        std::vector<RowSegment> segments;
        for (size_t i = 0; i < std::size(seqs); ++i) {
            prime(seqs[i], caches[i]);
            inputs.push_back(rows(seqs[i].rows, seqs[i].seed).reshape({seqs[i].rows, shape_.hidden}));
            segments.push_back({seqs[i].rows, &caches[i], nullptr});
        }
        if (broken) {
            // The replacement is assigned in place, so the segment's pointer still holds. Its one
            // stored position has one head of width 2, which does not match the layer's keys and
            // values.
            caches[1] = KVCache();
            (void)caches[1].update_and_fetch(Tensor::zeros({1, 1, 1, 2}), Tensor::zeros({1, 1, 1, 2}));
        }
        const Tensor out = layer_->rows(concatenate(inputs, 0), segments);
        int64_t first = 0;
        for (size_t i = 0; i < std::size(seqs); ++i) {
            const Tensor mine = slice_axis(out, 0, first, first + seqs[i].rows);
            // Moved on before the broken case is skipped, or the sequences after it would be
            // compared with the wrong rows.
            first += seqs[i].rows;
            if (broken && i == 1) {
                EXPECT_TRUE(segments[i].error);
                // The failed sequence keeps its place in the output, filled with zeros. It has one
                // row, so shape_.hidden zeros are the whole slice.
                EXPECT_EQ(mine.values(), std::vector<float>(static_cast<size_t>(shape_.hidden), 0.0f));
                continue;
            }
            EXPECT_FALSE(segments[i].error) << i;
            EXPECT_EQ(mine.values(), alone[i].values()) << "sequence " << i;
            EXPECT_TRUE(close(mine.values(), reference[i].values(), 1e-5)) << "sequence " << i;
            EXPECT_EQ(caches[i].offset(), seqs[i].cached + seqs[i].rows);
        }
    }
}

TEST_F(LayerProperties, GroupedQueryAttentionEqualsRepeatedHeads) {
    tts_fixtures::SeededValues rnd(8);
    const int64_t nh = 6, nkv = 2, len = 3, keys = 5, hd = 8;
    const Tensor q = Tensor::from({1, nh, len, hd}, rnd.take(static_cast<size_t>(nh * len * hd), 1.0f));
    const Tensor k = Tensor::from({1, nkv, keys, hd}, rnd.take(static_cast<size_t>(nkv * keys * hd), 1.0f));
    const Tensor v = Tensor::from({1, nkv, keys, hd}, rnd.take(static_cast<size_t>(nkv * keys * hd), 1.0f));
    auto repeat = [&](const Tensor& t) {
        std::vector<Tensor> heads;
        // nh / nkv = 3 query heads share one key/value head, so n / 3 picks heads 0, 0, 0, 1, 1,
        // 1.
        for (int64_t n = 0; n < nh; ++n) heads.push_back(slice_axis(t, 1, n / (nh / nkv), n / (nh / nkv) + 1));
        return concatenate(heads, 1);
    };
    for (const Mask mask : {Mask::None, Mask::Causal}) {
        const Tensor gqa = attention(q, KVView::of(k), KVView::of(v), 0.35f, mask);
        const Tensor full = attention(q, KVView::of(repeat(k)), KVView::of(repeat(v)), 0.35f, mask);
        // Compared exactly, with no tolerance: sharing a head must give the same bits as repeating
        // it.
        EXPECT_EQ(gqa.values(), full.values());
    }
}

TEST(LayerBuild, FusingReleasesTheSeparateMatrices) {
    const tts_fixtures::ModelShape s;
    const auto tensors = tts_fixtures::seeded_layer(2, "", s);
    LayerWeights w;
    std::vector<std::weak_ptr<const void>> fused;
    std::vector<std::weak_ptr<const void>> kept;
    // Wraps a named fixture tensor in a Matrix that holds its owner, and keeps only a weak pointer
    // here, so the test can see when the last owner goes.
    auto matrix = [&](const std::string& name, bool is_fused) {
        for (const auto& t : tensors) {
            if (t.name != name) continue;
            auto owner = std::make_shared<Tensor>(Tensor::from(Shape(t.shape), t.values));
            (is_fused ? fused : kept).push_back(owner);
            // Read before the call, because owner is moved from among the arguments.
            const float* data = owner->data();
            return Matrix(WeightType::F32, t.shape[0], t.shape[1], data, std::move(owner));
        }
        throw std::runtime_error(name);
    };
    w.q_proj = matrix("self_attn.q_proj.weight", true);
    w.k_proj = matrix("self_attn.k_proj.weight", true);
    w.v_proj = matrix("self_attn.v_proj.weight", true);
    w.o_proj = matrix("self_attn.o_proj.weight", false);
    w.gate_proj = matrix("mlp.gate_proj.weight", true);
    w.up_proj = matrix("mlp.up_proj.weight", true);
    w.down_proj = matrix("mlp.down_proj.weight", false);
    w.input_layernorm = Tensor::full({s.hidden}, 1.0f);
    w.post_attention_layernorm = Tensor::full({s.hidden}, 1.0f);
    // A Llama layer: no q/k norms.
    const Layer layer(std::move(w), tts_fixtures::layer_config(s));
    // w was moved into the layer, so an expired pointer means the layer too has let go of the
    // separate matrix once its values were fused.
    for (const auto& f : fused) EXPECT_TRUE(f.expired());
    for (const auto& k : kept) EXPECT_FALSE(k.expired());
    // The fused matrix puts out q, k and v side by side. With 4 heads, 2 key/value heads and a
    // head_dim of 16 that is (4 + 2 * 2) * 16 = 128.
    EXPECT_EQ(layer.wqkv().out_features(), (s.heads + 2 * s.kv_heads) * s.head_dim);
    EXPECT_EQ(layer.wgu().out_features(), 2 * s.inter);
    const Tensor y = layer(Tensor::full({1, 2, s.hidden}, 0.5f), 0, Mask::Causal);
    EXPECT_EQ(y.shape(), (Shape{1, 2, s.hidden}));
}

TEST(LayerBuild, WeightsThatDoNotFitTheConfigurationAreRefused) {
    const tts_fixtures::ModelShape s;
    const orvane::testing::TempDir dir;
    tts_fixtures::write_fixture(1, dir.path(), 1, s);
    const auto store = WeightStore::open(dir.path());
    auto cfg = tts_fixtures::layer_config(s);
    cfg.num_heads = 3;  // not a multiple of 2 key/value heads
    EXPECT_THROW(Layer(load_layer_weights(store, "model.layers.0."), cfg), ShapeError);
    // Starts again from the matching configuration, so that head_dim is the only thing wrong.
    cfg = tts_fixtures::layer_config(s);
    cfg.head_dim = 4;
    EXPECT_THROW(Layer(load_layer_weights(store, "model.layers.0."), cfg), ShapeError);
    // A layer that is not in the store already fails while its weights are loaded, with the
    // store's error type and not ShapeError.
    EXPECT_THROW(load_layer_weights(store, "model.layers.9."), SafetensorsError);
}

}  // namespace
}  // namespace orvane::tts::neural
