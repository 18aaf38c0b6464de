#pragma once
// An engine whose talker follows a script: frame k's token is the
// end-of-speech id when k is `eos_at`, and every call is counted. It lets
// the generation loop and the facade be checked chunk by chunk without a
// model.
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tts/neural/ops.h"
#include "tts/qwen/engine.h"
#include "tts/qwen/task_worker.h"

namespace orvane::tts::qwen::test {

using tts::neural::Tensor;

class ScriptedCore : public tts::qwen::SpeechEngine {
public:
    static constexpr int64_t kWidth = 4;
    static constexpr int64_t kEos = 9;

    // Frame number (from 1) whose token is end-of-speech; 0: never.
    int64_t eos_at = 0;
    // A step number (0 is the prompt step) that throws std::runtime_error "Schritt fehlgeschlagen".
    int64_t throw_at_step = -1;
    // Called at the start of every step with its number, on the generating thread.
    std::function<void(int64_t)> on_step;
    // Called after every decode with the frame count so far decoded, on the
    // decoding thread.
    std::function<void()> on_decode;
    // A decode call number (from 0) that throws std::runtime_error "Dekodierung fehlgeschlagen".
    int64_t throw_at_decode = -1;
    // The decoding thread the core keeps, when set; every decode notes
    // whether it ran there.
    tts::qwen::TaskWorker* kept_decoder = nullptr;
    std::vector<bool> decoded_on_kept;

    // What happened, in order.
    std::atomic<int> prefix_calls{0};
    std::atomic<int> resets{0};
    std::vector<std::vector<float>> step_inputs;  // last input row of every step
    std::vector<int64_t> chunk_frames;            // frames per decode call
    std::vector<std::string> speakers_served;     // speaker of every started generation
    // Decodes ("decode <frames>") and resets ("reset") in the order they ran,
    // on whichever thread: decodes after a reset, or a reset before the
    // last decode, show here.
    std::vector<std::string> events() const {
        const std::lock_guard lock(events_mutex_);
        return events_;
    }

    static Tensor row(float a, float b, float c, float d) { return Tensor::from({1, 1, kWidth}, {a, b, c, d}); }

    const tts::qwen::Prefix& prefix(const std::string& speaker, const std::string&,
                                 const std::optional<std::string>&) override {
        ++prefix_calls;
        if (speaker == "nobody") throw std::invalid_argument("Ungueltige TTS-Stimme 'nobody'.");
        speakers_served.push_back(speaker);
        steps_ = 0;
        prefix_.head = Tensor::zeros({1, 2, kWidth});
        prefix_.tts_pad = row(0, 1, 0, 0);
        prefix_.tts_eos = row(0, 0, 1, 0);
        prefix_.codec_pad = row(0, 0, 0, 1);
        prefix_.codec_bos = row(0, 0, 0, 2);
        return prefix_;
    }
    std::vector<int64_t> encode_text(std::string_view text) override {
        std::vector<int64_t> ids;
        for (const char c : text)
            if (c != ' ') ids.push_back(static_cast<unsigned char>(c));
        return ids;
    }
    Tensor embed_text(const std::vector<int64_t>& ids) const override {
        std::vector<float> v;
        for (const int64_t id : ids) v.insert(v.end(), {static_cast<float>(id) + 100.0f, 0, 0, 0});
        const auto n = static_cast<int64_t>(ids.size());
        return Tensor::from({1, n, kWidth}, std::move(v));
    }
    std::vector<tts::neural::KVCache> new_cache() const override { return {}; }
    int64_t vocab_size() const override { return 10; }
    int64_t eos_token() const override { return kEos; }
    tts::qwen::TalkerFrame step(const Tensor& x, std::vector<tts::neural::KVCache>&, const Tensor&, float, float,
                             tts::qwen::GumbelNoise*) override {
        const int64_t n = steps_++;
        if (on_step) on_step(n);
        if (n == throw_at_step) throw std::runtime_error("Schritt fehlgeschlagen");
        step_inputs.push_back(tts::neural::last_row(x).values());
        const int64_t frame = n + 1;
        const int32_t token = frame == eos_at ? static_cast<int32_t>(kEos) : 1;
        return {Tensor::from_ints({1, 2}, {static_cast<int32_t>(frame), token}), Tensor::zeros({1, 1, kWidth}), token};
    }
    std::vector<float> decode(const std::vector<Tensor>& frames) override {
        if (static_cast<int64_t>(chunk_frames.size()) == throw_at_decode) {
            chunk_frames.push_back(0);
            throw std::runtime_error("Dekodierung fehlgeschlagen");
        }
        chunk_frames.push_back(static_cast<int64_t>(frames.size()));
        decoded_on_kept.push_back(kept_decoder != nullptr && kept_decoder->on_worker_thread());
        note("decode " + std::to_string(frames.size()));
        std::vector<float> samples;
        for (const auto& f : frames) samples.push_back(static_cast<float>(f.ints()[0]) / 1000.0f);
        if (on_decode) on_decode();
        return samples;
    }
    tts::qwen::TaskWorker* decode_thread() override { return kept_decoder; }
    void reset_decoder() override {
        ++resets;
        note("reset");
    }
    int64_t steps() const { return steps_; }

    std::vector<std::string> get_supported_speakers() const override { return {"ryan", "vivian"}; }
    std::string tts_model_size() const override { return "1b7"; }

private:
    void note(std::string event) {
        const std::lock_guard lock(events_mutex_);
        events_.push_back(std::move(event));
    }

    mutable std::mutex events_mutex_;
    std::vector<std::string> events_;
    tts::qwen::Prefix prefix_;
    int64_t steps_ = 0;
};

}  // namespace orvane::tts::qwen::test
