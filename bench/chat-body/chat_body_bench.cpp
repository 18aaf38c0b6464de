// The chat proxy's cost for one request body: read_chat_body (kind, model and
// stream in one pass) and forwarded_chat_body (the body written again from
// its text), for chat bodies whose messages are an array of empty objects or
// of zeros, from 0.25 to 64 MiB. Goal: time per byte the same at every size
// (linear), and no document built. For comparison the library's own parse
// into a document and Python's json.dumps of it (what the proxy did, without
// the depth callback that made the parse rescan its array) up to 2 MiB.
#include "speech_server/chat_body.h"

#include "orvane/common/json_text.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using orvane::speech_server::Json;

std::string chat_body(std::size_t bytes, const char* item) {
    std::string body = R"({"model":"llama3","messages":[)";
    body.reserve(bytes + 16);
    while (body.size() + 8 < bytes) body += item;
    return body + "0]}";
}

void proxy_body(benchmark::State& state, const char* item) {
    const std::string body = chat_body(static_cast<std::size_t>(state.range(0)) * 1024, item);
    for (auto _ : state) {
        const auto read = orvane::speech_server::read_chat_body(body);
        std::string forwarded = orvane::speech_server::forwarded_chat_body(body, read, "llama3");
        benchmark::DoNotOptimize(forwarded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

void library_document(benchmark::State& state, const char* item) {
    const std::string body = chat_body(static_cast<std::size_t>(state.range(0)) * 1024, item);
    for (auto _ : state) {
        Json payload = Json::parse(body);
        payload["model"] = "llama3";
        std::string forwarded = orvane::common::py_json_dumps(payload);
        benchmark::DoNotOptimize(forwarded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

void ProxyEmptyObjects(benchmark::State& state) { proxy_body(state, "{},"); }
void ProxyZeros(benchmark::State& state) { proxy_body(state, "0,"); }
void LibraryEmptyObjects(benchmark::State& state) { library_document(state, "{},"); }
void LibraryZeros(benchmark::State& state) { library_document(state, "0,"); }

// Sizes in KiB.
BENCHMARK(ProxyEmptyObjects)->Arg(256)->Arg(1024)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(ProxyZeros)->Arg(256)->Arg(1024)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(LibraryEmptyObjects)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(LibraryZeros)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
