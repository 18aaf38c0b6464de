#pragma once
// Sampled generation with a Llama model: a causal prefill of the prompt,
// then one token per step over the key/value cache, each drawn by the
// sampler from the injected generator.
#include <memory>
#include <vector>

#include "tts/orpheus/causal_lm.h"
#include "tts/orpheus/llama_model.h"
#include "tts/orpheus/sampler.h"

namespace orvane::tts::orpheus {

class LlamaGenerator : public CausalLanguageModel {
public:
    LlamaGenerator(std::shared_ptr<const LlamaModel> model, std::shared_ptr<RandomSource> random);

    std::vector<int64_t> generate(const std::vector<int64_t>& input_ids, const GenerationSettings& settings,
                                  const StoppingCriterion& stop) override;

    const LlamaModel& model() const { return *model_; }

private:
    std::shared_ptr<const LlamaModel> model_;
    std::shared_ptr<RandomSource> random_;
};

}  // namespace orvane::tts::orpheus
