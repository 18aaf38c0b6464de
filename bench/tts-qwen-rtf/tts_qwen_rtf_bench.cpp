// Real-time figures of the Qwen3-TTS engine through the Synthesizer facade, with
// random in-memory weights at the published sizes, the cores split between
// the generation and the decoder as the engine splits them:
//  - 0.6B: talker 28 layers of 1024 (16/8 heads of 128, inner 3072, V 3072);
//  - 1.7B: talker 28 layers of 2048 (inner 6144) and a 2048 -> 1024 projection;
//  - both: code predictor 5 layers of 1024, cV 2048, G 16; text embedding
//    151936 × 2048; the codec decoder at its published widths.
// End-of-speech never comes; max_frames fixes the frame count.
// Per size and weight format (q8 converted from BF16, BF16 as stored,
// float32) it prints: load plus warm-up time and RSS; per-frame talker, code
// predictor and decoder time; RTF for a whole text and for a feed; the
// prompt's prefill; first-audio and cancel latency. Anchors in the same run:
// a streaming read of the bytes one frame touches (the talker once, the code
// predictor 15 times) and libtorch `mv` over the same matrices.
// Goals (q8): generation per frame <= 1.3 × the read floor; RTF <= 0.7
// (1.7B) and <= 0.5 (0.6B); RTF <= max(generation, decoding) / 80 ms × 1.1;
// first audio of a feed <= 1.2 × (4 frames + the first chunk's decoding).
// With --streams 1,2,3,4 it then runs that many replies at once on the
// shared engine (fed texts, started together) and prints each stream's RTF
// and time a frame; goal: every stream below RTF 1 (1.7B q8 with 3 streams,
// 0.6B q8 with 4).
// Run: build/release/bin/bench/tts_qwen_rtf_bench [--frames N] [--sizes 0b6,1b7] [--types q8,bf16,f32]
//      [--streams 1,2,3,4]
#include <torch/torch.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvane/testing/codec_fixture.h"
#include "orvane/testing/text_tokenizer_fixture.h"
#include "orvane/testing/tts_fixtures.h"
#include "tts/neural/compute_pool.h"
#include "tts/neural/weight_format.h"
#include "orvane/testing/random_weights.h"
#include "orvane/testing/torch_blas_threads.h"
#include "tts/qwen/speech_tokenizer.h"
#include "tts/qwen/synthesizer.h"
#include "tts/qwen/text_tokenizer.h"

namespace {

using orvane::tts::neural::Matrix;
using orvane::tts::neural::Tensor;
using orvane::tts::neural::WeightType;
using Clock = std::chrono::steady_clock;

constexpr int64_t kTextVocab = 151936;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::unique_ptr<tts_fixtures::RandomWeights> g_random;
// --profile-step K,R: only K utterances' shared step, R times, for a profiler.
int g_profile_streams = 0;
int g_profile_rounds = 0;
// --profile-decode R: only R decodes of a 6-frame chunk.
int g_profile_decodes = 0;

Matrix random_matrix(int64_t rows, int64_t cols, float scale) { return g_random->matrix(rows, cols, scale); }

Tensor ones(int64_t n) { return Tensor::full({n}, 1.0f); }

orvane::tts::neural::LayerWeights layer(const orvane::tts::qwen::StackConfig& c) { return g_random->layer(c); }

// The configuration of a published model, as the fixture tool writes it
// (a plan draws no values).
orvane::tts::qwen::QwenConfig published_config(const std::string& size) {
    return orvane::tts::qwen::parse_qwen_config(tts_fixtures::qwen_plan(1, tts_fixtures::qwen_published_shape(size)).config);
}

std::shared_ptr<orvane::tts::qwen::QwenModel> random_model(const std::string& size, const std::filesystem::path& tokenizer,
                                                const std::shared_ptr<orvane::tts::qwen::SpeechTokenizer>& codec) {
    auto m = std::make_shared<orvane::tts::qwen::QwenModel>();
    m->config = published_config(size);
    const auto& tc = m->config.talker_config;
    const auto& cc = tc.code_predictor_config;
    const int64_t dt = tc.hidden_size, dc = cc.hidden_size, th = tc.text_hidden_size;
    auto& t = m->talker;
    t.text_embedding = random_matrix(kTextVocab, th, 1.0f);
    t.codec_embedding = random_matrix(tc.vocab_size, dt, 1.0f);
    for (int64_t i = 0; i < tc.num_hidden_layers; ++i) t.layers.push_back(layer(tc));
    t.norm = ones(dt);
    t.text_projection.linear_fc1 = orvane::tts::neural::Linear(random_matrix(th, th, 1.0f / 45.0f), Tensor::zeros({th}));
    t.text_projection.linear_fc2 = orvane::tts::neural::Linear(random_matrix(dt, th, 1.0f / 45.0f), Tensor::zeros({dt}));
    t.codec_head = random_matrix(tc.vocab_size, dt, 1.0f / std::sqrt(static_cast<float>(dt)));
    auto& c = m->code_predictor;
    for (int g = 0; g < 15; ++g) c.codec_embedding.push_back(random_matrix(cc.vocab_size, dt, 1.0f));
    for (int64_t i = 0; i < cc.num_hidden_layers; ++i) c.layers.push_back(layer(cc));
    c.norm = ones(dc);
    for (int g = 0; g < 15; ++g) c.lm_head.push_back(random_matrix(cc.vocab_size, dc, 1.0f / 32.0f));
    if (dt != dc) c.small_to_mtp_projection.emplace(random_matrix(dc, dt, 1.0f / 45.0f), Tensor::zeros({dc}));
    m->tokenizer = orvane::tts::qwen::TextTokenizer::load(tokenizer);
    m->speech_tokenizer = codec;
    return m;
}

long rss_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

// The matrices one frame reads: the talker's layers and head once, the code
// predictor's layers 15 times and each of its heads once.
std::vector<const Matrix*> frame_matrices(const orvane::tts::qwen::Engine& e, std::vector<int>& repeats) {
    std::vector<const Matrix*> out;
    auto add = [&](const Matrix& m, int times) {
        out.push_back(&m);
        repeats.push_back(times);
    };
    for (const auto& l : e.t_layers) {
        add(l.wqkv().weight(), 1);
        add(l.wo().weight(), 1);
        add(l.wgu().weight(), 1);
        add(l.wd().weight(), 1);
    }
    add(e.codec_head.weight(), 1);
    for (const auto& l : e.c_layers) {
        add(l.wqkv().weight(), 15);
        add(l.wo().weight(), 15);
        add(l.wgu().weight(), 15);
        add(l.wd().weight(), 15);
    }
    for (const auto& h : e.c_heads) add(h.weight(), 1);
    if (e.projection) add(e.projection->weight(), 15);
    return out;
}

// Reads every byte once per use, split over the compute pool like the
// product kernels: the floor of a memory-bound frame.
double read_floor(const std::vector<const Matrix*>& ms, const std::vector<int>& repeats, size_t& bytes) {
    std::atomic<uint64_t> sink{0};
    bytes = 0;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < ms.size(); ++i) {
        for (int r = 0; r < repeats[i]; ++r) {
            const auto* p = static_cast<const uint64_t*>(ms[i]->data());
            const auto words = static_cast<int64_t>(ms[i]->bytes() / 8);
            const int64_t tasks = orvane::tts::neural::compute_pool().threads();
            orvane::tts::neural::compute_pool().run(tasks, [&](int64_t k) {
                uint64_t acc = 0;
                for (int64_t w = words * k / tasks; w < words * (k + 1) / tasks; ++w) acc += p[w];
                sink.fetch_add(acc, std::memory_order_relaxed);
            });
            bytes += ms[i]->bytes();
        }
    }
    return since(t0);
}

double torch_mv(const std::vector<const Matrix*>& ms, const std::vector<int>& repeats) {
    torch::NoGradGuard no_grad;
    std::vector<torch::Tensor> ws, xs;
    for (const Matrix* m : ms) {
        if (m->type() == WeightType::Q8_0) return -1.0;  // libtorch has no such product
        const auto type = m->type() == WeightType::BF16 ? torch::kBFloat16 : torch::kFloat32;
        ws.push_back(torch::from_blob(const_cast<void*>(m->data()), {m->rows(), m->cols()}, type));
        xs.push_back(torch::ones({m->cols()}, type));
    }
    const tts_fixtures::TorchBlasThreads blas(torch::get_num_threads());
    const auto t0 = Clock::now();
    for (size_t i = 0; i < ms.size(); ++i)
        for (int r = 0; r < repeats[i]; ++r) torch::mv(ws[i], xs[i]);
    return since(t0);
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, ',')) out.push_back(part);
    return out;
}

// The shared step by itself: k utterances stepped together (one row each
// after a 12-row prompt), for k = 1 .. `most`, with every core while no
// decoder works and on the generation's share beside a decoder; the mean
// of `rounds` steps after one that warms.
std::string shared_steps(const orvane::tts::qwen::Engine& engine, int most, int rounds) {
    std::string line = "shared step (ms a step, all cores / generation's share):";
    for (int k = most == g_profile_streams && g_profile_rounds > 0 ? most : 1; k <= most; ++k) {
        std::vector<std::vector<orvane::tts::neural::KVCache>> caches;
        std::vector<orvane::tts::qwen::GumbelNoise> rngs;
        for (int i = 0; i < k; ++i) {
            caches.push_back(engine.new_cache());
            engine.talker(Tensor::full({1, 12, engine.tcfg->hidden_size}, 0.01f * static_cast<float>(i + 1)), caches.back());
            rngs.emplace_back(10 + i);
        }
        const Tensor x = Tensor::full({1, 1, engine.tcfg->hidden_size}, 0.01f);
        const Tensor history = Tensor::from_ints({64}, std::vector<int32_t>(64, 3071));
        double took[2] = {};
        for (const bool busy : {false, true}) {
            std::optional<orvane::tts::neural::DecoderBusy> decoding;
            if (busy) decoding.emplace();
            for (int round = -1; round < rounds; ++round) {
                std::vector<orvane::tts::qwen::FrameRequest> requests(static_cast<size_t>(k));
                std::vector<orvane::tts::qwen::FrameRequest*> batch;
                for (int i = 0; i < k; ++i) {
                    auto& r = requests[static_cast<size_t>(i)];
                    r.x = &x;
                    r.cache = &caches[static_cast<size_t>(i)];
                    r.history = &history;
                    r.inv_temp = 1.0f / 0.9f;
                    r.repetition_penalty = 1.05f;
                    r.rng = &rngs[static_cast<size_t>(i)];
                    batch.push_back(&r);
                }
                const auto t0 = Clock::now();
                engine.step_frames(batch);
                if (round >= 0) took[busy ? 1 : 0] += since(t0) / rounds;
            }
        }
        char buf[64];
        std::snprintf(buf, sizeof buf, " k=%d %.1f / %.1f", k, took[0] * 1e3, took[1] * 1e3);
        line += buf;
    }
    return line;
}

const char* const kText =
    "Guten Tag, hier ist die Praxis Doktor Weber. Wir haben Ihren Termin am Dienstag um zehn Uhr eingetragen.";

// N replies at once on the shared engine, each fed at a language model's
// pace and all started together: per stream its RTF (generation time over
// its audio) and its time a frame, the longest first audio, and the
// engine's own averages of the shared step and the decoder at N.
void run_streams(orvane::tts::qwen::Synthesizer& tts, const orvane::tts::qwen::Engine& engine, int frames,
                 const std::vector<int>& counts) {
    orvane::tts::qwen::GenerateOptions options;
    options.max_frames = frames;
    options.greedy = true;
    const double audio_seconds = frames * 0.08;
    for (const int n : counts) {
        std::vector<double> total(static_cast<size_t>(n)), first(static_cast<size_t>(n));
        std::vector<std::thread> replies;
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            replies.emplace_back([&, i] {
                auto feed = tts.new_feed();
                std::thread producer([feed] {
                    std::stringstream in(kText);
                    std::string word;
                    while (in >> word) {
                        feed->push(word + " ");
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    feed->close();
                });
                orvane::tts::qwen::Synthesizer::Stream s = tts.generate(feed, "ryan", "German", std::nullopt, options);
                while (auto c = s.next()) {
                    if (first[static_cast<size_t>(i)] == 0) first[static_cast<size_t>(i)] = since(t0);
                }
                total[static_cast<size_t>(i)] = since(t0);
                producer.join();
            });
        }
        for (auto& r : replies) r.join();
        std::string each;
        double worst = 0;
        for (const double t : total) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s%.2f", each.empty() ? "" : " / ", t / audio_seconds);
            each += buf;
            worst = std::max(worst, t / audio_seconds);
        }
        const auto sides = engine.speed.sides(n);
        std::printf("streams %d: RTF per stream %s (worst %.2f%s), %.1f ms a frame at worst; first audio at most %.0f ms; "
                    "engine's averages: shared step %.1f ms, decoder %.1f ms a frame of one stream\n",
                    n, each.c_str(), worst, worst < 1.0 ? ", below 1" : ", NOT below 1", worst * 80.0,
                    *std::max_element(first.begin(), first.end()) * 1e3, sides.step.value_or(0) * 1e3,
                    sides.decode.value_or(0) * 1e3);
        std::fflush(stdout);
    }
}

void run_size(const std::string& size, orvane::tts::neural::WeightFormat format, int frames, const std::filesystem::path& tokenizer,
              const std::shared_ptr<orvane::tts::qwen::SpeechTokenizer>& codec, const std::vector<int>& streams) {
    const WeightType type = format == orvane::tts::neural::WeightFormat::F32 ? WeightType::F32 : WeightType::BF16;
    g_random = std::make_unique<tts_fixtures::RandomWeights>(7, type);
    const char* type_name = orvane::tts::neural::weight_format_name(format);
    const orvane::tts::neural::ThreadSplit split = orvane::tts::neural::thread_split(static_cast<int>(std::thread::hardware_concurrency()));
    std::printf("== %s %s (threads: generation %d, decoder %d) ==\n", size.c_str(), type_name, split.generation,
                split.decoder);
    std::fflush(stdout);
    auto model = random_model(size, tokenizer, codec);
    const auto t_load = Clock::now();
    auto owned = std::make_unique<orvane::tts::qwen::Engine>(std::move(model), format);
    owned->warmup();
    ::malloc_trim(0);  // what the conversion freed leaves the resident size
    std::printf("load + warm-up: %.2f s; RSS %.0f MiB (peak %.0f MiB)\n", since(t_load), rss_kib("VmRSS:") / 1024.0,
                rss_kib("VmHWM:") / 1024.0);
    orvane::tts::qwen::Engine* engine = owned.get();

    // Per-frame parts, on this thread before the facade takes the engine over.
    struct Parts {
        double talker = 0, cp = 0, decode = 0;
        double first_chunk = 0;  // the first 3 frames after a reset, as a reply's first chunk
    };
    const int parts_frames = 24;
    Parts parts;
    {
        auto cache = engine->new_cache();
        engine->talker(Tensor::full({1, 12, engine->tcfg->hidden_size}, 0.01f), cache);
        orvane::tts::qwen::GumbelNoise rng(3);
        const Tensor x = Tensor::full({1, 1, engine->tcfg->hidden_size}, 0.01f);
        const Tensor history = Tensor::from_ints({64}, std::vector<int32_t>(64, 3071));
        std::vector<Tensor> chunk;
        engine->reset_decoder();
        for (int f = 0; f < parts_frames; ++f) {
            auto t0 = Clock::now();
            if (f == 0) {
                // The prompt of the text below, as the whole-text path builds it.
                const auto ids = engine->encode(kText);
                const int64_t n = static_cast<int64_t>(ids.size()) + 12;
                auto prefill_cache = engine->new_cache();
                const auto tp = Clock::now();
                engine->talker(Tensor::full({1, n, engine->tcfg->hidden_size}, 0.01f), prefill_cache);
                std::printf("prefill: %lld prompt rows in %.1f ms\n", static_cast<long long>(n), since(tp) * 1e3);
                t0 = Clock::now();
            }
            const auto [logits, h] = engine->talker(x, cache);
            const auto noise = engine->frame_noise(&rng);
            const Tensor tok =
                engine->sample_talker(logits.reshape({1, logits.dim(-1)}), history, noise.talker, 1.0f / 0.9f, 1.05f);
            parts.talker += since(t0);
            t0 = Clock::now();
            auto [codes, sum] = engine->cp(h, tok, noise.code_predictor, 1.0f / 0.9f);
            parts.cp += since(t0);
            chunk.push_back(codes);
            if (f == 2) {
                // A reply's first chunk: three frames on a freshly reset
                // decoder, which costs more than half of a later six.
                const std::vector<Tensor> first(chunk.begin(), chunk.end());
                std::thread([&] {
                    const orvane::tts::neural::ComputePool::Use use(orvane::tts::neural::decoder_pool());
                    engine->reset_decoder();
                    const auto td = Clock::now();
                    engine->decode(first);
                    parts.first_chunk = since(td);
                    engine->reset_decoder();
                }).join();
            }
            if (chunk.size() == 6) {
                // On the decoder's own share of the cores, as beside the generation.
                std::thread([&] {
                    const orvane::tts::neural::ComputePool::Use use(orvane::tts::neural::decoder_pool());
                    const auto td = Clock::now();
                    engine->decode(chunk);
                    parts.decode += since(td);
                }).join();
                chunk.clear();
            }
        }
        engine->reset_decoder();
        parts.talker /= parts_frames;
        parts.cp /= parts_frames;
        parts.decode /= parts_frames;
    }
    std::printf("%s\n", shared_steps(*engine, 4, 8).c_str());
    std::fflush(stdout);
    if (g_profile_rounds > 0) {
        shared_steps(*engine, g_profile_streams, g_profile_rounds);
        return;
    }
    if (g_profile_decodes > 0) {
        // Only 6-frame chunks on the decoder's pool, for a profiler.
        std::vector<Tensor> chunk;
        for (int f = 0; f < 6; ++f) {
            std::vector<int32_t> codes(static_cast<size_t>(engine->G));
            for (int64_t g = 0; g < engine->G; ++g) codes[static_cast<size_t>(g)] = static_cast<int32_t>((f * 131 + g * 17) % 2048);
            chunk.push_back(Tensor::from_ints({1, engine->G}, std::move(codes)));
        }
        std::thread([&] {
            const orvane::tts::neural::ComputePool::Use use(orvane::tts::neural::decoder_pool());
            const auto t0 = Clock::now();
            for (int r = 0; r < g_profile_decodes; ++r) engine->decode(chunk);
            std::printf("decode: %.1f ms a 6-frame chunk\n", since(t0) / g_profile_decodes * 1e3);
        }).join();
        return;
    }
    const double frame = parts.talker + parts.cp;
    std::printf("per frame: talker %.1f ms, code predictor %.1f ms, decoder %.1f ms (frame %.1f ms of 80); "
                "first 3-frame chunk %.1f ms\n",
                parts.talker * 1e3, parts.cp * 1e3, parts.decode * 1e3, frame * 1e3, parts.first_chunk * 1e3);

    std::vector<int> repeats;
    const auto matrices = frame_matrices(*engine, repeats);
    size_t bytes = 0;
    double floor = 1e9, mv = 1e9;
    for (int r = 0; r < 3; ++r) floor = std::min(floor, read_floor(matrices, repeats, bytes));
    for (int r = 0; r < 2; ++r) mv = std::min(mv, torch_mv(matrices, repeats));
    std::printf("anchors: %.0f MiB a frame, read floor %.1f ms (%.1f GB/s), libtorch mv %.1f ms; frame / floor %.2f%s\n",
                static_cast<double>(bytes) / (1 << 20), floor * 1e3, static_cast<double>(bytes) / floor / 1e9,
                mv < 0 ? 0.0 : mv * 1e3, frame / floor,
                format == orvane::tts::neural::WeightFormat::Q8 ? (frame <= 1.3 * floor ? " (goal <= 1.3: met)" : " (goal <= 1.3: MISSED)") : "");
    const double bound = std::max(frame, parts.decode) / 0.08 * 1.1;
    std::printf("RTF bound max(generation, decoding) / 80 ms × 1.1 = %.2f; first-audio bound 1.2 × (4 × %.1f + %.1f) = %.0f ms\n",
                bound, frame * 1e3, parts.first_chunk * 1e3, 1.2 * (4 * frame + parts.first_chunk) * 1e3);

    auto tts = orvane::tts::qwen::Synthesizer::from_builder([&owned]() -> std::unique_ptr<orvane::tts::qwen::SpeechEngine> { return std::move(owned); });
    orvane::tts::qwen::GenerateOptions options;
    options.max_frames = frames;
    options.greedy = true;
    const double audio_seconds = frames * 0.08;
    {
        const auto t0 = Clock::now();
        orvane::tts::qwen::Synthesizer::Stream s = tts->generate(std::string(kText), "ryan", "German", std::nullopt, options);
        double first = 0;
        while (auto c = s.next()) {
            if (first == 0) first = since(t0);
        }
        const double total = since(t0);
        std::printf("text: %d frames (%.1f s audio) in %.2f s, RTF %.2f; first audio %.0f ms\n", frames, audio_seconds,
                    total, total / audio_seconds, first * 1e3);
    }
    {
        auto feed = tts->new_feed();
        const auto t0 = Clock::now();
        std::thread producer([feed] {
            std::stringstream in(kText);
            std::string word;
            while (in >> word) {
                feed->push(word + " ");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a language model's pace
            }
            feed->close();
        });
        orvane::tts::qwen::Synthesizer::Stream s = tts->generate(feed, "ryan", "German", std::nullopt, options);
        double first = 0;
        while (auto c = s.next()) {
            if (first == 0) first = since(t0);
        }
        const double total = since(t0);
        producer.join();
        std::printf("feed: %d frames in %.2f s, RTF %.2f; first audio %.0f ms\n", frames, total,
                    total / audio_seconds, first * 1e3);
    }
    {
        orvane::tts::qwen::Synthesizer::Stream s = tts->generate(std::string(kText), "ryan", "German", std::nullopt, options);
        s.next();
        const auto t0 = Clock::now();
        s.close();
        std::printf("cancel: close after the first chunk returned in %.0f ms\n", since(t0) * 1e3);
    }
    std::fflush(stdout);
    run_streams(*tts, *engine, frames, streams);
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 50;
    std::vector<std::string> sizes{"0b6", "1b7"};
    std::vector<std::string> types{"q8", "bf16", "f32"};
    std::vector<int> streams;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--frames") frames = std::stoi(argv[i + 1]);
        if (arg == "--sizes") sizes = split(argv[i + 1]);
        if (arg == "--types") types = split(argv[i + 1]);
        if (arg == "--profile-step") {
            const auto kr = split(argv[i + 1]);
            g_profile_streams = std::stoi(kr.at(0));
            g_profile_rounds = std::stoi(kr.at(1));
        }
        if (arg == "--profile-decode") g_profile_decodes = std::stoi(argv[i + 1]);
        if (arg == "--streams")
            for (const auto& n : split(argv[i + 1])) streams.push_back(std::stoi(n));
    }
    torch::set_num_threads(orvane::tts::neural::compute_pool().threads());
    const auto dir = std::filesystem::temp_directory_path() / ("tts-qwen-rtf-" + std::to_string(::getpid()));
    tts_fixtures::write_text_tokenizer(dir / "tokenizer", tts_fixtures::TokenizerForm::VocabFiles, kTextVocab);
    tts_fixtures::write_codec_fixture(1, dir / "codec", tts_fixtures::codec_published_shape());
    const auto codec = orvane::tts::qwen::SpeechTokenizer::load(dir / "codec");
    for (const auto& size : sizes)
        for (const auto& type : types)
            run_size(size, orvane::tts::neural::parse_weight_format(type), frames, dir / "tokenizer", codec, streams);
    std::filesystem::remove_all(dir);
    return 0;
}
