/*
 * Checks the conversions between 16-bit floats and float32 against tables of bit patterns with
 * known values. The tables serve twice: directly on the scalar widening functions, and again
 * through a safetensors file and the matrix kernels, so the ways of widening are held to the same
 * expectations. Narrowing is tested as the inverse of widening over the 16-bit patterns, with
 * separate cases for rounding.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/tts_fixtures.h"
#include "tts/neural/half.h"
#include "tts/neural/safetensors.h"

namespace orvane::tts::neural {
namespace {

struct Case {
    uint16_t bits;
    float value;  // NaN means "is NaN"
};

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A BF16 value is the upper half of a float32: 0x3f80 stands for 0x3f800000, which is 1.0, and
// 0x0001 for 0x00010000, the subnormal 2^-133.
const Case kBf16[] = {
    {0x0000, 0.0f},           {0x8000, -0.0f},          {0x0001, 0x1.0p-133f},        {0x007f, 0x1.fcp-127f},
    {0x3f80, 1.0f},           {0xc040, -3.0f},          {0x7f7f, 0x1.fep127f},        {0x7f80, kInf},
    {0xff80, -kInf},          {0x7fc0, kNaN},           {0xffc1, kNaN},
};

// F16 has 5 exponent and 10 fraction bits. 0x0001 is the smallest subnormal, 2^-24, 0x03ff the
// largest, 1023 * 2^-24, and 0x0400 the first normal value. Subnormals here become normal float32
// values.
const Case kF16[] = {
    {0x0000, 0.0f},           {0x8000, -0.0f},          {0x0001, 0x1.0p-24f},         {0x03ff, 0x1.ff8p-15f},
    {0x8001, -0x1.0p-24f},    {0x0400, 0x1.0p-14f},     {0x3c00, 1.0f},               {0xc000, -2.0f},
    {0x7bff, 65504.0f},       {0x7c00, kInf},           {0xfc00, -kInf},              {0x7e00, kNaN},
    {0x7c01, kNaN},
};

// Compares bits, because == would accept -0 for +0. For NaN any payload will do.
void expect_value(float got, float want, uint16_t bits, const char* what) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what << " 0x" << std::hex << bits;
    } else {
        EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
            << what << " 0x" << std::hex << bits << ": " << got << " vs " << want;
    }
}

TEST(HalfFloats, WideningIsExactForEveryKindOfValue) {
    for (const auto& c : kBf16) expect_value(bf16_to_f32(c.bits), c.value, c.bits, "bf16");
    for (const auto& c : kF16) expect_value(f16_to_f32(c.bits), c.value, c.bits, "f16");
}

TEST(HalfFloats, NarrowingInvertsWideningForAllPatterns) {
    // The counter is wider than 16 bits: a uint16_t would wrap from 0xffff to 0 and the loop would
    // never end.
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        const auto bits = static_cast<uint16_t>(h);
        const float b = bf16_to_f32(bits);
        const float f = f16_to_f32(bits);
        // NaN patterns are left out, as their payload need not survive the round trip.
        if (!std::isnan(b)) {
            ASSERT_EQ(f32_to_bf16(b), bits) << std::hex << h;
        }
        if (!std::isnan(f)) {
            ASSERT_EQ(f32_to_f16(f), bits) << std::hex << h;
        }
    }
    // Halfway cases round to even; beyond the largest F16 is infinity.
    EXPECT_EQ(f32_to_f16(1.0f + 0x1.0p-11f), 0x3c00);
    // Halfway between 0x3c01 and 0x3c02, so the even one above is taken; the case before it ties
    // downwards to 0x3c00.
    EXPECT_EQ(f32_to_f16(1.0f + 3 * 0x1.0p-11f), 0x3c02);
    // Half the smallest subnormal ties to zero, while the next case, three quarters of it, rounds
    // up to 0x0001.
    EXPECT_EQ(f32_to_f16(0x1.0p-25f), 0x0000);
    EXPECT_EQ(f32_to_f16(0x1.8p-25f), 0x0001);
    // Halfway between 65504 and 65536, the next step, which F16 cannot hold as a finite value.
    EXPECT_EQ(f32_to_f16(65520.0f), 0x7c00);
    EXPECT_EQ(f32_to_bf16(1.0f + 0x1.0p-8f), 0x3f80);
}

// The same bit patterns read from a file, through the loader and through the
// product kernels (portable and SIMD), which widen on their own.
TEST(HalfFloats, FilesAndKernelsWidenTheSameWay) {
    const orvane::testing::TempDir tmp;
    const auto& dir = tmp.path();
    std::string header = "{";
    std::string data;
    // Appends a table to the data and its entry to the header, with offsets counted from the start
    // of the data. The 11 BF16 cases take bytes 0 to 22, the 13 F16 cases 22 to 48.
    auto add = [&](const std::string& name, const char* dtype, const auto& cases) {
        const size_t begin = data.size();
        for (const auto& c : cases) {
            // Low byte first, as safetensors stores numbers: 0x3f80 becomes 80 3f.
            data.push_back(static_cast<char>(c.bits & 0xff));
            data.push_back(static_cast<char>(c.bits >> 8));
        }
        if (header.size() > 1) header += ",";
        header += "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":[" + std::to_string(std::size(cases)) +
                  "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
    };
    add("bf", "BF16", kBf16);
    add("f", "F16", kF16);
    tts_fixtures::write_file(dir / "h.safetensors", tts_fixtures::encode_raw(header + "}", data));
    const auto store = WeightStore::open(dir / "h.safetensors");

    auto check = [&](const std::string& name, WeightType type, const auto& cases) {
        const auto values = store.tensor(name).values();
        for (size_t i = 0; i < std::size(cases); ++i) expect_value(values[i], cases[i].value, cases[i].bits, "file");
        // One row per case: the value in column 0 of 16, x = e0.
        const size_t n = std::size(cases);
        // The other 15 weights of a row are zero, so its product is the case's value alone.
        // Infinity meets only x[0] = 1; multiplied by a zero of x it would give NaN.
        std::vector<uint16_t> w(n * 16, 0);
        for (size_t i = 0; i < n; ++i) w[i * 16] = cases[i].bits;
        const Matrix m(type, static_cast<int64_t>(n), 16, w.data(), nullptr);
        std::vector<float> x(16, 0.0f);
        x[0] = 1.0f;
        for (const bool simd : {false, true}) {
            // A new vector for each kernel, so results of the portable run cannot pass for those
            // of the SIMD run.
            std::vector<float> y(n);
            kernels::pooled_matmul(m, x.data(), 1, y.data(), simd);
            for (size_t i = 0; i < n; ++i) {
                // -0.0f == 0.0f holds, so both zeros are expected as +0, which matters to the
                // bitwise comparison.
                const float want = cases[i].value == 0.0f ? 0.0f : cases[i].value;  // -0 + 0 sums to +0
                expect_value(y[i], want, cases[i].bits, simd ? "simd kernel" : "portable kernel");
            }
        }
    };
    check("bf", WeightType::BF16, kBf16);
    check("f", WeightType::F16, kF16);
}

}  // namespace
}  // namespace orvane::tts::neural
