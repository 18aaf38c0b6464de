// The voice-bot routes take bodies from any local process: a real backend
// must neither crash on a body made to exhaust its stack nor keep memory
// for every start that fails.
#include "backend_launcher.h"
#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace orvane::voicebot {
namespace {

using namespace std::chrono_literals;
using orvane::testing::BackendProcess;
using orvane::testing::BackendSetup;
using orvane::testing::FakeHub;
using orvane::testing::loopback_request;

// Takes the resident size from the VmRSS line of the process's status file. Without such a line,
// for example because the process is gone, the result is -1.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // substr(6) cuts off the label; stol skips the blanks and stops before the unit, so
        // "VmRSS:   51200 kB" gives 51200.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

class HostileRequests : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        hub = std::make_unique<FakeHub>(home() / "fake-hub");
        BackendSetup setup;
        // No TTS model anywhere and a hub that cannot be reached: every start fails.
        setup.env = {{"LOCALAPPDATA", (home() / "local").string()},
                     {"HF_HUB_CACHE", (home() / "hub-cache").string()},
                     {"HF_ENDPOINT", "http://127.0.0.1:1"}};
        // The backend is handed the hub by reference, so the hub is made first and TearDown ends
        // the backend before it.
        backend = std::make_unique<BackendProcess>(home() / "app", *hub, setup);
    }
    void TearDown() override {
        backend.reset();
        hub.reset();
        IsolatedHomeTest::TearDown();
    }
    nlohmann::json status() const { return backend->get_json("/api/voicebot/status"); }
    std::unique_ptr<FakeHub> hub;
    std::unique_ptr<BackendProcess> backend;
};

TEST_F(HostileRequests, ADeeplyNestedBodyIsRefusedAndTheBackendLives) {
    const std::size_t depth = 120000;
    // The brackets balance, so the body is valid JSON of about 240 KB and its depth of 120000 is
    // the reason to refuse it.
    const std::string body = R"({"ttsModel": "x", "x": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
    for (const char* route : {"/api/voicebot/tts/voices", "/api/voicebot/start", "/api/voicebot/tts/previews/status"}) {
        SCOPED_TRACE(route);
        const auto [code, answer] = loopback_request(backend->port(), "POST", route, body, 30s);
        EXPECT_EQ(code, 422) << answer;
        EXPECT_NE(answer.find("zu tief verschachtelt"), std::string::npos) << answer;
    }
    // The same process served all three routes; one that had died on the last body would not
    // answer here.
    EXPECT_EQ(orvane::testing::loopback_get(backend->port(), "/health").first, 200);
}

TEST_F(HostileRequests, FailedStartsKeepNoMemory) {
    // A start is answered with 200 before its failure is known, so the end is read from the
    // status, polled every 10 ms for up to 60 s. A failed ASSERT leaves just this lambda, which is
    // why the loop below asks HasFatalFailure.
    const auto start_and_wait_for_its_end = [&] {
        const auto [code, answer] = loopback_request(backend->port(), "POST", "/api/voicebot/start", "{}", 30s);
        ASSERT_EQ(code, 200) << answer;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        nlohmann::json s;
        do {
            std::this_thread::sleep_for(10ms);
            s = status();
        } while (s["status"] == "starting" && std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(s["status"], "error") << s.dump();
    };
    start_and_wait_for_its_end();
    // The baseline is taken after one whole failed start, so what the backend allocates once is
    // not counted as growth.
    const long after_first = resident_kib(backend->pid());
    // Counts from 1 because one start has already run: 99 more make 100.
    for (int start = 1; start < 100 && !HasFatalFailure(); ++start) start_and_wait_for_its_end();
    const long after_last = resident_kib(backend->pid());
    // 20 MiB over 99 starts allows roughly 207 KiB for each, room for allocator noise but not for
    // a start that keeps its larger buffers.
    EXPECT_LT(after_last - after_first, 20 * 1024) << after_first << " KiB after the first, " << after_last << " after 100";
    // Staff read the log: the error, never stack frames.
    const auto logs = backend->get_json("/api/voicebot/logs")["logs"];
    for (const auto& line : logs) {
        const std::string text = line.get<std::string>();
        if (text.find("Fehler im Voice-Bot Worker") == std::string::npos) continue;
        EXPECT_EQ(text.find("#0 "), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace orvane::voicebot
