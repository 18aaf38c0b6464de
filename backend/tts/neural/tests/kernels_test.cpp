#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "orvane/testing/tts_fixtures.h"
#include "orvane/testing/float_close.h"
#include "tts/neural/compute_pool.h"
#include "tts/neural/half.h"
#include "tts/neural/linear.h"

namespace orvane::tts::neural {
namespace {

struct Product {
    int64_t rows, cols, n;
};

// Odd extents reach every remainder path: fewer than 8 rows, column tails,
// x rows beyond a multiple of 4, several tasks.
const Product kProducts[] = {{1, 8, 1}, {7, 9, 1}, {8, 16, 4}, {17, 256, 5}, {130, 37, 3},
                             {64, 1024, 1}, {200, 1000, 9}, {1030, 64, 2}};

std::vector<float> reference(const Tensor& w, const std::vector<float>& x, int64_t n) {
    const int64_t rows = w.dim(0), cols = w.dim(1);
    std::vector<float> y(static_cast<size_t>(n * rows));
    for (int64_t j = 0; j < n; ++j)
        for (int64_t o = 0; o < rows; ++o) {
            double s = 0.0;
            for (int64_t k = 0; k < cols; ++k) s += static_cast<double>(w.data()[o * cols + k]) * x[static_cast<size_t>(j * cols + k)];
            y[static_cast<size_t>(j * rows + o)] = static_cast<float>(s);
        }
    return y;
}

TEST(Kernels, WideningProductsMatchADoubleReference) {
    tts_fixtures::SeededValues rnd(11);
    for (const auto& p : kProducts) {
        for (const WeightType type : {WeightType::BF16, WeightType::F16, WeightType::F32}) {
            SCOPED_TRACE(std::to_string(p.rows) + "x" + std::to_string(p.cols) + " n=" + std::to_string(p.n) + " " +
                         weight_type_name(type));
            const auto values = rnd.take(static_cast<size_t>(p.rows * p.cols), 1.0f);
            std::vector<uint16_t> half(values.size());
            for (size_t i = 0; i < values.size(); ++i) {
                half[i] = type == WeightType::BF16 ? f32_to_bf16(values[i]) : f32_to_f16(values[i]);
            }
            const Matrix w = type == WeightType::F32
                                 ? Matrix::from_tensor(Tensor::from({p.rows, p.cols}, values))
                                 : Matrix(type, p.rows, p.cols, half.data(), nullptr);
            const auto x = rnd.take(static_cast<size_t>(p.n * p.cols), 1.0f);
            const auto want = reference(w.to_tensor(), x, p.n);
            std::vector<float> y(want.size());
            matmul_transposed(w, x.data(), p.n, y.data());
            EXPECT_TRUE(neural_test::close(y, want, 1e-5));
            for (const bool simd : {false, true}) {
                kernels::pooled_matmul(w, x.data(), p.n, y.data(), simd);
                EXPECT_TRUE(neural_test::close(y, want, 1e-5)) << (simd ? "own SIMD kernel" : "portable kernel");
            }
        }
    }
}

// 8-bit blocks: the portable loop agrees with a double product over the
// dequantised weights up to summation order, the SIMD kernel (which rounds
// the activations to 16 bits per block) within 1e-4, and the dequantised
// weights stay within half a step of the originals, the step being the
// block's scale.
TEST(Kernels, EightBitBlocksMatchTheirDequantisedWeights) {
    tts_fixtures::SeededValues rnd(12);
    const Product q8_products[] = {{1, 32, 1}, {3, 31, 1}, {5, 33, 2}, {9, 100, 4}, {130, 1000, 7}, {257, 64, 1}};
    for (const auto& p : q8_products) {
        SCOPED_TRACE(std::to_string(p.rows) + "x" + std::to_string(p.cols) + " n=" + std::to_string(p.n));
        auto values = rnd.take(static_cast<size_t>(p.rows * p.cols), 1.0f);
        values[0] = 0.0f;  // a block with a zero and, below, one that is all zero
        if (p.rows > 3) std::fill(values.begin() + p.cols, values.begin() + 2 * p.cols, 0.0f);
        const Matrix f = Matrix::from_tensor(Tensor::from({p.rows, p.cols}, values));
        const Matrix q = f.converted(WeightType::Q8_0);
        ASSERT_EQ(q.type(), WeightType::Q8_0);
        EXPECT_EQ(q.bytes(), static_cast<size_t>(p.rows * ((p.cols + 31) / 32) * 34));
        const Tensor deq = q.to_tensor();
        for (int64_t r = 0; r < p.rows; ++r) {
            for (int64_t b = 0; b * 32 < p.cols; ++b) {
                float amax = 0.0f;
                for (int64_t k = b * 32; k < std::min(p.cols, b * 32 + 32); ++k)
                    amax = std::max(amax, std::fabs(values[static_cast<size_t>(r * p.cols + k)]));
                const float step = amax / 127.0f;
                for (int64_t k = b * 32; k < std::min(p.cols, b * 32 + 32); ++k) {
                    const auto i = static_cast<size_t>(r * p.cols + k);
                    ASSERT_LE(std::fabs(deq.data()[i] - values[i]), 0.5f * step * 1.002f + 1e-7f) << r << "," << k;
                }
            }
        }
        const auto x = rnd.take(static_cast<size_t>(p.n * p.cols), 1.0f);
        const auto want = reference(deq, x, p.n);
        std::vector<float> y(want.size());
        matmul_transposed(q, x.data(), p.n, y.data());
        EXPECT_TRUE(neural_test::close(y, want, 1e-4));
        for (const auto set : {kernels::KernelSet::Portable, kernels::KernelSet::Avx2, kernels::KernelSet::Widest}) {
            kernels::pooled_matmul(q, x.data(), p.n, y.data(), set);
            EXPECT_TRUE(neural_test::close(y, want, set == kernels::KernelSet::Portable ? 1e-5 : 1e-4))
                << "kernel set " << static_cast<int>(set);
        }
        // Joining 8-bit matrices keeps their blocks.
        const Matrix joined = Matrix::concat_rows({q, q});
        EXPECT_EQ(joined.type(), WeightType::Q8_0);
        const Tensor twice = joined.to_tensor();
        EXPECT_TRUE(std::equal(deq.data(), deq.data() + deq.numel(), twice.data() + deq.numel()));
    }
    // A non-finite activation still makes its products NaN, as without rounding.
    for (const auto set : {kernels::KernelSet::Avx2, kernels::KernelSet::Widest}) {
        const Matrix q = Matrix::from_tensor(Tensor::full({3, 40}, 0.5f)).converted(WeightType::Q8_0);
        std::vector<float> x(40, 1.0f), y(3);
        x[35] = std::numeric_limits<float>::quiet_NaN();
        kernels::pooled_matmul(q, x.data(), 1, y.data(), set);
        for (const float v : y) EXPECT_TRUE(std::isnan(v));
    }
    // Converting to the matrix's own type shares it; half types are not made.
    const Matrix f = Matrix::from_tensor(Tensor::zeros({2, 40}));
    EXPECT_EQ(f.converted(WeightType::F32).data(), f.data());
    EXPECT_THROW(f.converted(WeightType::BF16), ShapeError);
    EXPECT_EQ(f.converted(WeightType::Q8_0).to_tensor().values(), std::vector<float>(80, 0.0f));
}

// Activation blocks too small to scale (subnormal values, or a largest
// magnitude whose inverse overflows) count as zero in the 8-bit kernel:
// the product is that of the row with those blocks zeroed, never NaN nor
// saturated values. From 2^-96 on a block is rounded as any other.
TEST(Kernels, EightBitProductsTakeTinyActivationBlocksAsZero) {
    const int64_t cols = 64;
    // Large weights, so a wrongly scaled tiny block would show in the sum.
    std::vector<float> wv(static_cast<size_t>(2 * cols));
    for (size_t i = 0; i < wv.size(); ++i) wv[i] = (i % 3 == 0 ? -100.0f : 90.0f) + static_cast<float>(i % 7);
    const Matrix q = Matrix::from_tensor(Tensor::from({2, cols}, wv)).converted(WeightType::Q8_0);
    const Tensor deq = q.to_tensor();
    const struct {
        const char* what;
        float first, second;  // the two largest magnitudes of block 0; the rest of it stays zero
        bool normal_second_block;
        bool tiny;
    } cases[] = {
        {"subnormal values among zeros", 1e-40f, -3e-41f, false, true},
        {"normal values whose inverse scale overflows", 1e-36f, -3e-37f, false, true},
        {"a tiny block beside a normal one", 5e-39f, 2e-39f, true, true},
        {"just above the limit", 0x1p-95f, -0x1p-97f, false, false},
    };
    for (const auto set : {kernels::KernelSet::Avx2, kernels::KernelSet::Widest})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", kernel set " + std::to_string(static_cast<int>(set)));
        std::vector<float> x(static_cast<size_t>(cols), 0.0f);
        x[3] = c.first;
        x[17] = c.second;
        if (c.normal_second_block)
            for (int64_t k = 32; k < cols; ++k) x[static_cast<size_t>(k)] = 0.25f * static_cast<float>(k % 5) - 0.5f;
        std::vector<float> y(2), zeroed(2);
        kernels::pooled_matmul(q, x.data(), 1, y.data(), set);
        if (c.tiny) {
            std::vector<float> kept = x;
            kept[3] = kept[17] = 0.0f;
            kernels::pooled_matmul(q, kept.data(), 1, zeroed.data(), set);
            EXPECT_EQ(y, zeroed);
        } else {
            const auto want = reference(deq, x, 1);
            for (size_t o = 0; o < y.size(); ++o) EXPECT_NEAR(y[o], want[o], 1e-4 * std::fabs(want[o])) << o;
        }
        for (const float v : y) EXPECT_TRUE(std::isfinite(v));
    }
}

// A row's product does not depend on the rows beside it: many rows at once
// give each row exactly its one-row product, for every weight type through
// matmul_rows (several utterances share one pass over the weights) and for
// the half and 8-bit types through matmul_transposed too (the kept keys and
// values of a voice's head). Odd extents reach the kernels' remainders.
TEST(Kernels, ManyRowsGiveEachRowItsOneRowProduct) {
    tts_fixtures::SeededValues rnd(31);
    for (const auto& [rows, cols] : {std::pair<int64_t, int64_t>{260, 1000}, {37, 203}}) {
        const auto values = rnd.take(static_cast<size_t>(rows * cols), 1.0f);
        std::vector<uint16_t> bf(values.size()), f16(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            bf[i] = f32_to_bf16(values[i]);
            f16[i] = f32_to_f16(values[i]);
        }
        const Matrix f32 = Matrix::from_tensor(Tensor::from({rows, cols}, values));
        const Matrix bf16(WeightType::BF16, rows, cols, bf.data(), nullptr);
        const Matrix half(WeightType::F16, rows, cols, f16.data(), nullptr);
        const Matrix q8 = f32.converted(WeightType::Q8_0);
        constexpr int64_t most = 9;
        const auto x = rnd.take(static_cast<size_t>(most * cols), 1.0f);
        for (const Matrix* w : {&f32, &bf16, &half, &q8}) {
            for (const bool rows_only : {true, false}) {
                if (!rows_only && w->type() == WeightType::F32) continue;  // OpenBLAS: sgemv against sgemm
                // matmul_transposed of the 8-bit weights stands for the AVX2
                // kernel here, matmul_rows for the widest.
                const auto avx2 = [](const Matrix& m, const float* a, int64_t k, float* b) {
                    kernels::pooled_matmul(m, a, k, b, kernels::KernelSet::Avx2);
                };
                const auto product = rows_only ? matmul_rows
                                     : w->type() == WeightType::Q8_0 ? static_cast<void (*)(const Matrix&, const float*, int64_t, float*)>(avx2)
                                                                      : matmul_transposed;
                for (const int64_t n : {int64_t{2}, int64_t{3}, int64_t{4}, int64_t{5}, most}) {
                    SCOPED_TRACE(std::string(weight_type_name(w->type())) + (rows_only ? " matmul_rows" : "") + " " +
                                 std::to_string(rows) + "x" + std::to_string(cols) + " n=" + std::to_string(n));
                    std::vector<float> all(static_cast<size_t>(n * rows));
                    product(*w, x.data(), n, all.data());
                    for (int64_t j = 0; j < n; ++j) {
                        std::vector<float> one(static_cast<size_t>(rows));
                        product(*w, x.data() + j * cols, 1, one.data());
                        EXPECT_TRUE(std::equal(one.begin(), one.end(), all.begin() + j * rows)) << "row " << j;
                    }
                }
            }
        }
    }
}

TEST(Kernels, LinearAddsBiasAndKeepsLeadingAxes) {
    const Matrix w = Matrix::from_tensor(Tensor::from({2, 3}, {1, 0, 0, 0, 1, 1}));
    const Linear lin(w, Tensor::from({2}, {10, 20}));
    const Tensor y = lin(Tensor::from({1, 2, 3}, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(y.shape(), (Shape{1, 2, 2}));
    EXPECT_EQ(y.values(), (std::vector<float>{11, 25, 14, 31}));
    EXPECT_THROW(lin(Tensor::zeros({1, 2})), ShapeError);
    EXPECT_THROW(Linear(w, Tensor::zeros({3})), ShapeError);
}

TEST(Kernels, JoinedRowsKeepOrderAndType) {
    std::vector<uint16_t> a = {f32_to_bf16(1), f32_to_bf16(2)};
    std::vector<uint16_t> b = {f32_to_bf16(3), f32_to_bf16(4), f32_to_bf16(5), f32_to_bf16(6)};
    const Matrix ma(WeightType::BF16, 1, 2, a.data(), nullptr);
    const Matrix mb(WeightType::BF16, 2, 2, b.data(), nullptr);
    const Matrix same = Matrix::concat_rows({ma, mb});
    EXPECT_EQ(same.type(), WeightType::BF16);
    EXPECT_EQ(same.to_tensor().values(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    const Matrix mixed = Matrix::concat_rows({ma, Matrix::from_tensor(Tensor::from({1, 2}, {7, 8}))});
    EXPECT_EQ(mixed.type(), WeightType::F32);
    EXPECT_EQ(mixed.to_tensor().values(), (std::vector<float>{1, 2, 7, 8}));
    EXPECT_THROW(Matrix::concat_rows({ma, Matrix::from_tensor(Tensor::zeros({1, 3}))}), ShapeError);
}

TEST(ComputePool, RunsEveryTaskOnceAndPassesOnTheFirstError) {
    ComputePool pool(4);
    for (const int64_t tasks : {2, 3, 5, 97}) {
        for (int round = 0; round < 200; ++round) {
            std::vector<std::atomic<int>> hits(static_cast<size_t>(tasks));
            pool.run(tasks, [&](int64_t t) { hits[static_cast<size_t>(t)].fetch_add(1); });
            for (const auto& h : hits) ASSERT_EQ(h.load(), 1) << tasks << " tasks";
        }
    }
    EXPECT_THROW(pool.run(20, [](int64_t t) { if (t == 13) throw std::runtime_error("task"); }), std::runtime_error);
    std::atomic<int> after{0};
    pool.run(8, [&](int64_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 8);
}

TEST(ComputePool, ConcurrentCallersBothFinish) {
    ComputePool pool(3);
    std::atomic<int64_t> sum{0};
    auto caller = [&] {
        for (int i = 0; i < 300; ++i) pool.run(16, [&](int64_t t) { sum.fetch_add(t); });
    };
    std::thread a(caller);
    std::thread b(caller);
    a.join();
    b.join();
    EXPECT_EQ(sum.load(), 2 * 300 * 120);
}

// Two callers of one busy pool take turns job by job, and each job is spread
// over the pool's threads (a second caller used to run its job alone on its
// own thread); a task's call of its own pool runs inline.
TEST(ComputePool, CallersTakeTurnsAndEachJobSpreadsOverThePool) {
    ComputePool pool(4);
    std::atomic<bool> stop{false};
    std::atomic<int> a_jobs{0};
    std::thread a([&] {
        while (!stop) {
            pool.run(8, [](int64_t) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
                while (std::chrono::steady_clock::now() < until) {
                }
            });
            ++a_jobs;
        }
    });
    while (a_jobs < 3) std::this_thread::yield();
    int spread = 0;
    for (int round = 0; round < 20; ++round) {
        std::mutex m;
        std::set<std::thread::id> threads;
        const int before = a_jobs.load();
        std::atomic<int> during{-1};
        pool.run(64, [&](int64_t t) {
            if (t == 0) during = a_jobs.load();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
            while (std::chrono::steady_clock::now() < until) {
            }
            const std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
        });
        EXPECT_LE(during.load() - before, 1) << "the other caller ran more than the job it had started";
        spread += threads.size() > 1 ? 1 : 0;
    }
    stop = true;
    a.join();
    // A loaded machine may leave the workers unscheduled for a round or two.
    EXPECT_GT(spread, 0) << "every job ran on its caller alone";
    std::atomic<int> inner{0};
    pool.run(4, [&](int64_t) { pool.run(3, [&](int64_t) { inner.fetch_add(1); }); });
    EXPECT_EQ(inner.load(), 12);
    pool.run(2, [&](int64_t) {});  // the nested calls left the turns in order
}

// A hold keeps the pool for a run of jobs: a caller that comes meanwhile
// runs its job after the hold's end, and holds nest.
TEST(ComputePool, AHoldKeepsThePoolForARunOfJobs) {
    ComputePool pool(3);
    std::atomic<int> held_jobs{0};
    std::atomic<int> seen_by_other{-1};
    std::atomic<bool> other_asked{false};
    std::thread other;
    {
        const ComputePool::Hold hold(pool);
        other = std::thread([&] {
            other_asked = true;
            pool.run(4, [&](int64_t t) {
                if (t == 0) seen_by_other = held_jobs.load();
            });
        });
        while (!other_asked) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
            const ComputePool::Hold again(pool);  // nested: no turn of its own
            pool.run(6, [](int64_t) {});
            ++held_jobs;
        }
    }
    other.join();
    EXPECT_EQ(seen_by_other.load(), 20) << "the other caller's job ran inside the hold";
}

TEST(ComputePool, AThreadCanUseItsOwnPool) {
    ComputePool& main = compute_pool();
    ComputePool own(2);
    std::thread t([&] {
        const ComputePool::Use use(own);
        EXPECT_EQ(&compute_pool(), &own);
    });
    t.join();
    EXPECT_EQ(&compute_pool(), &main);
    // Long products of several rows take every core while no decoder is at
    // work, and stay on the generation's share beside one; short ones stay.
    constexpr size_t kLarge = 32u << 20;
    EXPECT_EQ(&product_pool(1, kLarge), &main);
    EXPECT_EQ(&product_pool(kWideRows, 1u << 20), &main);
    EXPECT_NE(&product_pool(kWideRows, kLarge), &main);
    {
        const DecoderBusy decoding;
        EXPECT_EQ(&product_pool(kWideRows, kLarge), &main);
    }
    EXPECT_NE(&product_pool(kWideRows, kLarge), &main);
    const ThreadSplit split = thread_split(15);
    EXPECT_EQ(split.generation + split.decoder, 15);
    EXPECT_GE(split.decoder, 1);
    EXPECT_EQ(thread_split(1).generation, 1);
}

}  // namespace
}  // namespace orvane::tts::neural
