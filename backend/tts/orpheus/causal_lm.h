#pragma once
// What the Orpheus engine needs of a causal language model: one sampled
// generation from a prompt, with a stopping criterion called after every
// appended token. The engine relies on nothing else, so a scripted model can
// stand in for the real one in tests.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvane::tts::orpheus {

struct GenerationSettings {
    bool do_sample = true;
    float temperature = 1.0f;
    float top_p = 1.0f;
    // The model's own default (its generation_config.json, else 50) when absent.
    std::optional<int64_t> top_k;
    float repetition_penalty = 1.0f;
    int64_t max_new_tokens = 0;
    int64_t eos_token_id = -1;
    // Written in place of further tokens of a finished row; with one row,
    // generation simply ends.
    int64_t pad_token_id = -1;
};

// Called with all ids so far (prompt, then the new tokens) after each
// appended token; true ends generation after that token. An exception thrown
// here ends generate and passes out of it.
using StoppingCriterion = std::function<bool(const std::vector<int64_t>& ids)>;

class CausalLanguageModel {
public:
    virtual ~CausalLanguageModel() = default;
    // The prompt followed by the new tokens. Generation stops once
    // `eos_token_id` has been written (it stays in the output), once
    // `max_new_tokens` new tokens exist, or when `stop` returns true.
    virtual std::vector<int64_t> generate(const std::vector<int64_t>& input_ids, const GenerationSettings& settings,
                                          const StoppingCriterion& stop) = 0;
};

}  // namespace orvane::tts::orpheus
