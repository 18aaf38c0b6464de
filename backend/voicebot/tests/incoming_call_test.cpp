// Acceptance of incoming calls on a real phone: a scripted PBX on loopback
// sends INVITEs and reads what the phone sends back (the sipp tests cover
// the caller numbers and the turned-away offers).
#include "voicebot/voicebot_manager.h"

#include "sip_peers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <regex>
#include <set>

namespace orvane::voicebot {
namespace {

using telephony::testing::FakePbx;
using telephony::testing::LoopbackPeer;

class Acceptance : public ::testing::Test {
protected:
    // Builds the manager and registers the phone with the scripted PBX. Afterwards phone_port is
    // the target for invite().
    void start(std::function<void(telephony::SipCall&)> answer = {}) {
        telephony::enable_wideband_sip();
        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        o.answer_call = std::move(answer);
        // The conversation waits until the test lets it end.
        o.run_dialog = [this](const std::shared_ptr<VoiceBotCall>& call, const std::string& caller) {
            // Each conversation records itself, wakes wait_dialogs and parks until release is set.
            // Waiting on the condition variable gives up the lock, so a second conversation can
            // enter while the first is parked.
            std::unique_lock g(lock);
            dialogs.push_back({call, caller, std::this_thread::get_id()});
            changed.notify_all();
            changed.wait(g, [&] { return release; });
        };
        manager = std::make_unique<VoiceBotManager>(o);
        telephony::SipAccount account;
        account.server = "127.0.0.1";
        account.port = pbx.port();
        account.user = "bot";
        account.password = "geheim";
        account.local_ip = "127.0.0.1";
        account.local_port = 0;
        account.register_timeout = 2.0;
        phone = telephony::SipPhone::create(
            account, [this](const std::shared_ptr<telephony::SipCall>& call) {
                // Kept so that a test can show that a conversation does not run on the thread that
                // delivers incoming calls.
                sip_thread = std::this_thread::get_id();
                manager->handle_incoming(call);
            });
        // start() runs on a second thread because this one has to keep the PBX going with next()
        // while the phone registers.
        auto started = std::async(std::launch::async, [&] { phone->start(); });
        while (started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) pbx.next(0.02);
        // get() throws again whatever start() threw, so a failed registration ends the test here.
        started.get();
        // The account asked for port 0, so the real port is known after the start.
        phone_port = phone->local_address().port;
    }
    void TearDown() override {
        {
            // Parked conversations must be released before the join, which would otherwise wait
            // for them without end. The scope gives the lock back first, since each of them needs
            // it to wake up.
            std::lock_guard g(lock);
            release = true;
        }
        changed.notify_all();
        if (phone) phone->stop();
        if (manager) manager->join_call_threads();
    }

    // Sends an INVITE (From and Contact replaced when given) and returns the
    // final response.
    std::optional<telephony::SipMessage> invite(const std::string& call_id, const std::string& payloads = "8 0 101",
                                             const std::string& from = {}, const std::string& contact = {}) {
        std::string text = telephony::testing::invite_text(call_id, pbx.port(), phone_port,
                                                        telephony::testing::sdp_offer_body(media.port(), payloads));
        // The pattern stops before the carriage return, so the header is replaced and its line
        // ending stays whole.
        if (!from.empty()) text = std::regex_replace(text, std::regex("From: [^\r]*"), "From: " + from);
        if (!contact.empty()) text = std::regex_replace(text, std::regex("Contact: [^\r]*"), "Contact: " + contact);
        pbx.send_to(text, {"127.0.0.1", phone_port});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Skips requests, provisional responses such as 100 or 180, and answers to other calls.
        // Without a final response within 3 s the result is empty.
        while (std::chrono::steady_clock::now() < until) {
            auto m = pbx.next(0.05);
            if (m && !m->first.is_request && m->first.status >= 200 && m->first.call_id == call_id) return m->first;
        }
        return std::nullopt;
    }
    // Waits up to 5 s for at least n conversations to have begun; a 200 may reach the PBX before
    // the call thread has run its first line.
    bool wait_dialogs(std::size_t n) {
        std::unique_lock g(lock);
        return changed.wait_for(g, std::chrono::seconds(5), [&] { return dialogs.size() >= n; });
    }
    bool logged(const std::string& text) {
        for (const auto& l : manager->logs()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

    struct Dialog {
        std::shared_ptr<VoiceBotCall> call;
        std::string caller;
        std::thread::id thread;
    };
    FakePbx pbx;
    LoopbackPeer media;
    std::unique_ptr<VoiceBotManager> manager;
    std::shared_ptr<telephony::SipPhone> phone;
    int phone_port = 0;
    std::thread::id sip_thread;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Dialog> dialogs;
    // Read and written under lock; the parked conversations use it as their wake-up condition, so
    // a spurious wake-up does not end them.
    bool release = false;
};

TEST_F(Acceptance, TwoCallsInARowAreAnsweredEachOnItsOwnThread) {
    start();
    const auto first = invite("call-1");
    // The first conversation is still parked when this INVITE goes out, so both calls are up
    // together. Payload 9 is G.722, which the first offer lacks.
    const auto second = invite("call-2", "9 8 0 101");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 200);
    ASSERT_TRUE(wait_dialogs(2));
    EXPECT_NE(dialogs[0].thread, dialogs[1].thread);
    EXPECT_NE(dialogs[0].thread, sip_thread);
    // Both INVITEs carry the same From, so it does not matter which call is at index 0.
    EXPECT_EQ(dialogs[0].caller, "Erika Muster (0301234567)");
    // The threads may begin in either order.
    for (const Dialog& d : dialogs) {
        // G.722 audio is sampled at 16 kHz, so the offer with payload 9 must give 16000 and the
        // other one 8000.
        EXPECT_EQ(d.call->port->receive_rate(), d.call->sip->call_id() == "call-2" ? 16000 : 8000);
    }
    EXPECT_EQ(manager->active_call_ids(), (std::vector<std::string>{"call-1", "call-2"}));
    EXPECT_TRUE(logged("Eingehender Anruf angenommen (Anrufer: Erika Muster (0301234567))."));
    {
        std::lock_guard g(lock);
        release = true;
    }
    changed.notify_all();
    // Both dialogs return: each call thread hangs up its call and forgets it.
    std::set<std::string> byes;
    // Collects what the phone sends for one second, which also gives the call threads time to
    // finish before the manager is checked. A set counts a repeated BYE once and ignores the
    // order.
    for (const auto& m : pbx.drain(1.0)) {
        if (m.is_request && m.method == "BYE") byes.insert(m.call_id);
    }
    EXPECT_EQ(byes, (std::set<std::string>{"call-1", "call-2"}));
    EXPECT_TRUE(manager->active_call_ids().empty());
    EXPECT_EQ(manager->active_calls(), 0);
}

TEST_F(Acceptance, FailingAnswerGets500AndUndoesTheEntry) {
    // The exception comes from the answering step, after the INVITE has arrived but before any
    // conversation.
    start([](telephony::SipCall&) { throw std::runtime_error("Antwort scheitert"); });
    const auto answer = invite("boom");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_TRUE(manager->active_call_ids().empty());
    // Neither a call thread nor a count may remain, or the failed call would still take up a
    // place.
    EXPECT_EQ(manager->call_threads(), 0u);
    EXPECT_EQ(manager->active_calls(), 0);
    const auto logs = manager->logs();
    const auto line = std::find_if(logs.begin(), logs.end(), [](const std::string& l) {
        return l.find("FEHLER beim Annehmen des Anrufs: Antwort scheitert") != std::string::npos;
    });
    // Must stop the test on failure, because the next line dereferences the iterator.
    ASSERT_NE(line, logs.end());
    EXPECT_EQ(line->find('\n'), std::string::npos) << *line;  // no stack frames in the staff's log
    // The line that reports an accepted call must not appear for one whose answer failed.
    EXPECT_FALSE(logged("Eingehender Anruf angenommen"));
}

}  // namespace
}  // namespace orvane::voicebot
