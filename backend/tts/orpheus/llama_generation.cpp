/*
 * Runs the token loop of a generation over the shared, read-only model. The whole prompt goes
 * through the model once to fill a fresh cache, and each later pass feeds just the newest token.
 * One growing list serves as penalty history, stop-criterion input and result, so the returned ids
 * begin with the prompt.
 */
#include "tts/orpheus/llama_generation.h"

#include <span>
#include <stdexcept>
#include <utility>

namespace orvane::tts::orpheus {

LlamaGenerator::LlamaGenerator(std::shared_ptr<const LlamaModel> model, std::shared_ptr<RandomSource> random)
    : model_(std::move(model)), random_(std::move(random)) {
    if (!model_ || !random_) throw std::invalid_argument("generator without a model or a random source");
}

std::vector<int64_t> LlamaGenerator::generate(const std::vector<int64_t>& input_ids, const GenerationSettings& s,
                                              const StoppingCriterion& stop) {
    if (input_ids.empty()) throw std::invalid_argument("generation from an empty prompt");
    std::vector<int64_t> ids = input_ids;
    if (s.max_new_tokens <= 0) return ids;
    ids.reserve(input_ids.size() + static_cast<size_t>(s.max_new_tokens));
    SamplingSettings sampling;
    sampling.repetition_penalty = s.repetition_penalty;
    sampling.temperature = s.temperature;
    sampling.top_k = s.top_k.value_or(model_->config().top_k);
    sampling.top_p = s.top_p;

    std::vector<tts::neural::KVCache> cache = model_->new_cache();
    tts::neural::Tensor logits = model_->forward(ids, &cache);
    for (int64_t produced = 0;;) {
        // The row is a mutable view into the logits, so the penalty may rewrite them in place; the
        // next pass replaces them.
        std::span<float> row(logits.data(), static_cast<size_t>(logits.numel()));
        const int64_t next = s.do_sample ? sample_next(row, ids, sampling, *random_)
                                         : (apply_repetition_penalty(row, ids, s.repetition_penalty), argmax(row));
        ids.push_back(next);
        ++produced;
        // Asked before the end-token and limit tests, so the criterion sees every generated token,
        // including the last one.
        const bool stopped = stop && stop(ids);
        if (stopped || next == s.eos_token_id || produced >= s.max_new_tokens) break;
        logits = model_->forward({next}, &cache);
    }
    return ids;
}

}  // namespace orvane::tts::orpheus
