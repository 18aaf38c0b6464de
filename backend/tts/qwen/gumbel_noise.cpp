/*
 * Each call to uniform advances state_ once and draw calls it once per tensor entry, in storage
 * order, so the values depend on the seed and on how many entries earlier draws consumed.
 */
#include "tts/qwen/gumbel_noise.h"

#include <cmath>
#include <vector>

namespace orvane::tts::qwen {

double GumbelNoise::uniform() {
    // splitmix64: the same stream on every platform and standard library.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) * 0x1.0p-53;
}

tts::neural::Tensor GumbelNoise::draw(const tts::neural::Shape& shape) {
    std::vector<float> v(static_cast<size_t>(shape.numel()));
    for (auto& x : v) x = static_cast<float>(-std::log(-std::log(uniform())));
    return tts::neural::Tensor::from(shape, std::move(v));
}

}  // namespace orvane::tts::qwen
