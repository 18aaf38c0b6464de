// The call thread on fake calls: how the dialog ended decides the hang-up,
// the log lines and the phases; the call table and the count are tidied up
// in every case, and no thread is left behind.
#include "voicebot/voicebot_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orvane::voicebot {
namespace {

// A call that answers until it is hung up or the caller leaves.
class LinePort final : public CallAudioPort {
public:
    // Both answered() and state_name() derive from this one flag, so a hang-up shows in the log's
    // status text as well. It is atomic because call threads and the test thread use it at the
    // same time.
    std::atomic<bool> connected{true};
    std::atomic<int> hang_ups{0};
    std::atomic<bool> hang_up_fails{false};

    bool answered() const override { return connected.load(); }
    std::string state_name() const override { return connected ? "ANSWERED" : "ENDED"; }
    void hang_up() override {
        ++hang_ups;
        // The throw comes after the attempt is counted but before connected is cleared, so a
        // failed hang-up leaves the state at ANSWERED.
        if (hang_up_fails) throw std::runtime_error("BYE ging nicht raus");
        connected = false;
    }
    int receive_rate() const override { return 8000; }
    int transmit_rate() const override { return 8000; }
    bool has_pcm16_reader() const override { return true; }
    std::string read_pcm16(std::size_t) override { return {}; }
    std::string read_audio8(std::size_t) override { return {}; }
    bool is_transmitting_audio(double) const override { return false; }
    void discard_pcm16_out() override {}
};

// Runs the manager with a scripted dialog in place of a real one and collects its log lines. Each
// test calls make() first, since manager is null until then.
class CallThreadTest : public ::testing::Test {
protected:
    void make(std::function<void(const std::shared_ptr<VoiceBotCall>&, const std::string&)> dialog) {
        VoiceBotManagerOptions o;
        // Call threads write log lines while the test may be reading them, so both sides take the
        // lock.
        o.write_line = [this](std::string_view line) {
            std::lock_guard g(lock);
            lines.emplace_back(line);
        };
        o.run_dialog = std::move(dialog);
        manager = std::make_unique<VoiceBotManager>(o);
    }
    // Calls made here share the fixture's one port: hanging up one of them disconnects the others
    // too.
    std::shared_ptr<VoiceBotCall> new_call() { return std::make_shared<VoiceBotCall>(port); }
    // The messages after the prefix "[..] [VoiceBot] ".
    std::vector<std::string> messages() {
        std::lock_guard g(lock);
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.substr(l.find("] [VoiceBot] ") + 13));
        return out;
    }

    std::mutex lock;
    std::vector<std::string> lines;
    std::shared_ptr<LinePort> port = std::make_shared<LinePort>();
    std::unique_ptr<VoiceBotManager> manager;
};

// handle_call returns only when the call is over, so the checks after it need no waiting. The
// count is 1 inside the dialog and back to 0 afterwards.
TEST_F(CallThreadTest, DialogReturnsWhileConnectedHangsUpThenLogsTheEnd) {
    std::vector<std::string> phases_seen;
    make([&](const std::shared_ptr<VoiceBotCall>& call, const std::string& caller) {
        EXPECT_EQ(caller, "Erika (030)");
        EXPECT_EQ(manager->active_calls(), 1);
        phases_seen.push_back(manager->audio_debug_of(*call).phase);
    });
    auto call = new_call();
    manager->handle_call(call, "Erika (030)", "");
    EXPECT_EQ(port->hang_ups, 1);
    EXPECT_EQ(manager->active_calls(), 0);
    // The status after the dialog is still ANSWERED because it is logged before the hang-up; the
    // last line reads the state again and finds ENDED.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "[DEBUG] Dialog für Erika (030) wird gestartet. Status vor Dialog: ANSWERED",
                              "[DEBUG] Dialog für Erika (030) regulär beendet. Status nach Dialog: ANSWERED",
                              "Anruf beendet (Status: ENDED).",
                          }));
    EXPECT_EQ(manager->audio_debug_of(*call).phase, "ended");
}

TEST_F(CallThreadTest, CallerHangingUpGetsNoHangUp) {
    // Clearing the flag inside the dialog plays a caller who leaves first. The manager then finds
    // the call no longer answered and must not send a hang-up of its own.
    make([&](const std::shared_ptr<VoiceBotCall>&, const std::string&) { port->connected = false; });
    manager->handle_call(new_call(), "0301234567", "id-1");
    EXPECT_EQ(port->hang_ups, 0);
    EXPECT_EQ(messages().back(), "Anruf beendet (Status: ENDED).");
    EXPECT_NE(messages()[1].find("Status nach Dialog: ENDED"), std::string::npos);
}

TEST_F(CallThreadTest, DialogErrorIsLoggedWithItsNestedCauseAndNoFrames) {
    std::vector<std::string> phases;
    make([&](const std::shared_ptr<VoiceBotCall>&, const std::string&) {
        try {
            throw std::runtime_error("Whisper weg");
        } catch (...) {
            // Thrown inside the catch block, so the active "Whisper weg" exception is attached as
            // the nested cause that the log prints after "Ursache:".
            std::throw_with_nested(std::runtime_error("Dialog kaputt"));
        }
    });
    auto call = new_call();
    manager->handle_call(call, "0301234567", "");
    const auto m = messages();
    // Three messages: the start, the error in place of the regular end, and the closing line.
    ASSERT_EQ(m.size(), 3u);
    // Staff read the log: the error and its cause, no stack frames.
    EXPECT_EQ(m[1], "Sprachdialog abgebrochen mit Fehler: Dialog kaputt\nUrsache: Whisper weg");
    EXPECT_EQ(port->hang_ups, 1);
    EXPECT_EQ(m[2], "Anruf beendet (Status: ENDED).");
    EXPECT_EQ(manager->audio_debug_of(*call).phase, "ended");
    EXPECT_EQ(manager->active_calls(), 0);
}

TEST_F(CallThreadTest, FailingHangUpIsLoggedAndTheEndStillFollows) {
    make([](const std::shared_ptr<VoiceBotCall>&, const std::string&) {});
    port->hang_up_fails = true;
    auto call = new_call();
    manager->handle_call(call, "0301234567", "");
    const auto m = messages();
    // One message more than a normal call: start, regular end, failed hang-up, closing line. The
    // last one says ANSWERED because the port throws before it changes state.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[2], "Anruf konnte nicht beendet werden: BYE ging nicht raus");
    EXPECT_EQ(m[3], "Anruf beendet (Status: ANSWERED).");
    EXPECT_EQ(manager->audio_debug_of(*call).phase, "ended");
}

// Two dialogs are held at a gate so that both calls are certain to be active at once, then
// released together. Afterwards a third call shows when finished threads are joined.
TEST_F(CallThreadTest, OverlappingCallsLeaveNoCountNoEntryAndNoThread) {
    std::mutex gate_lock;
    std::condition_variable gate;
    int inside = 0;
    bool release = false;
    make([&](const std::shared_ptr<VoiceBotCall>&, const std::string&) {
        std::unique_lock g(gate_lock);
        ++inside;
        gate.notify_all();
        // The predicate covers spurious wake-ups and a release that happens before this thread
        // starts to wait. As release stays true, the later call C passes straight through.
        gate.wait(g, [&] { return release; });
    });
    // Entries as acceptance leaves them; a vanished one and an empty Call-ID too.
    manager->start_call_thread(new_call(), "A", "call-a");
    manager->start_call_thread(new_call(), "B", "");
    {
        std::unique_lock g(gate_lock);
        // Without waiting for both dialogs to arrive, the counts of 2 below would depend on thread
        // scheduling.
        ASSERT_TRUE(gate.wait_for(g, std::chrono::seconds(5), [&] { return inside == 2; }));
    }
    EXPECT_EQ(manager->active_calls(), 2);
    EXPECT_EQ(manager->call_threads(), 2u);
    {
        std::lock_guard g(gate_lock);
        release = true;
    }
    gate.notify_all();
    // Polls for up to 500 times 10 ms, about five seconds, and leaves the loop as soon as the
    // count is 0.
    for (int i = 0; i < 500 && manager->active_calls() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(manager->active_calls(), 0);
    EXPECT_TRUE(manager->active_call_ids().empty());
    // The next call joins the finished threads; shutdown joins the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The hang-ups of A and B cleared the shared flag, so it is set again for C to start as an
    // answered call.
    port->connected = true;
    manager->start_call_thread(new_call(), "C", "call-c");
    for (int i = 0; i < 500 && manager->active_calls() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Starting C has joined the threads of A and B. C's own thread stays in the table, even with
    // its dialog over, until join_call_threads() takes it.
    EXPECT_EQ(manager->call_threads(), 1u);
    manager->join_call_threads();
    EXPECT_EQ(manager->call_threads(), 0u);
    EXPECT_EQ(manager->active_calls(), 0);
}

}  // namespace
}  // namespace orvane::voicebot
