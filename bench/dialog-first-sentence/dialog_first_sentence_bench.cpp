// Time from the first sentence's last byte leaving fake-llm to that
// sentence reaching the consumer: through a whole LLM turn (request thread,
// NDJSON decoding, sentence splitting, event queue, pull), and through a
// plain libcurl read of the same stream that stops at the first line. Both
// clocks are CLOCK_MONOTONIC, shared by the two processes. Goal: the turn
// adds under 5 ms.
//
//   ORVANE_BIN_DIR=build/release/bin build/release/bin/bench/bench_dialog_first_sentence
#include "dialog/conversation/llm_turn.h"
#include "orvane/testing/fake_llm.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <ctime>
#include <filesystem>
#include <memory>

namespace {

using orvane::dialog::conversation::Json;

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

struct Stand {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench-dialog-" + std::to_string(::getpid()));
    std::unique_ptr<orvane::testing::FakeLlm> llm;
    Stand() {
        llm = std::make_unique<orvane::testing::FakeLlm>(
            dir, Json{{"routes",
                       {{"POST /api/chat",
                         {{"ollama_chat",
                           {{"steps", Json::array({Json{{"content", "Guten Tag, hier ist die Praxis. "}, {"pause_ms", 5}},
                                                   Json{{"content", "Wie kann ich helfen? "}, {"pause_ms", 30}}})}}}}}}}});
    }
    ~Stand() {
        llm.reset();
        std::filesystem::remove_all(dir);
    }
    // When the first chunk of the newest connection left the server.
    long long first_chunk_sent_ns() const {
        long long sent = -1;
        int newest = -1;
        for (const auto& line : llm->record()) {
            if (line.contains("method")) newest = line["connection"];
            if (line.contains("sent_chunk") && line["sent_chunk"] == 0 && line["connection"] == newest) sent = line["sent_ns"];
        }
        return sent;
    }
};

Stand& stand() {
    static Stand s;
    return s;
}

const std::string kBody = R"({"model": "bench", "messages": [], "stream": true})";

struct CurlRead {
    long long first_line_ns = -1;
    std::string data;
};

size_t on_body(char* p, size_t size, size_t n, void* self) {
    auto* r = static_cast<CurlRead*>(self);
    r->data.append(p, size * n);
    if (r->data.find('\n') != std::string::npos) {
        r->first_line_ns = monotonic_ns();
        return 0;  // enough: stop the transfer
    }
    return size * n;
}

void BM_PlainCurlFirstLine(benchmark::State& state) {
    Stand& s = stand();
    const std::string url = s.llm->url() + "/api/chat";
    for (auto _ : state) {
        CurlRead read;
        CURL* c = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, kBody.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &read);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
        curl_slist_free_all(headers);
        const long long sent = s.first_chunk_sent_ns();
        if (read.first_line_ns < 0 || sent < 0) {
            state.SkipWithError("no first line");
            break;
        }
        state.SetIterationTime(static_cast<double>(read.first_line_ns - sent) / 1e9);
    }
}

void BM_LlmTurnFirstSentence(benchmark::State& state) {
    Stand& s = stand();
    for (auto _ : state) {
        Json history = Json::array({Json{{"role", "user"}, {"content", "Hallo"}}});
        orvane::dialog::conversation::LlmTurnArgs args;
        args.llm_url = s.llm->url();
        args.llm_model = "bench";
        args.history = &history;
        long long received = -1;
        {
            orvane::dialog::conversation::LlmTurn turn = orvane::dialog::conversation::run_llm_turn(args);
            auto item = turn.next();
            received = monotonic_ns();
            if (!item || item->text != "Guten Tag, hier ist die Praxis.") {
                state.SkipWithError("unexpected first item");
                break;
            }
        }
        const long long sent = s.first_chunk_sent_ns();
        state.SetIterationTime(static_cast<double>(received - sent) / 1e9);
    }
}

BENCHMARK(BM_PlainCurlFirstLine)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LlmTurnFirstSentence)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
