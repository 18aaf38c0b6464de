/*
 * Runs a SipPhone against a FakePbx on loopback and lets the test play the PBX. A test may set
 * configure_account and media_resolver, then calls start_phone, sends SIP text through pbx and
 * polls it for answers. The phone's callbacks store calls and log lines under `lock`, and the
 * accessors copy them out under the same lock. The waiting helpers all take from the one stream of
 * PBX messages, so whatever one of them skips is gone for the next.
 */
#pragma once
// A phone registered with a scripted loopback PBX, and the PBX's side of calls.
#include "sip_peers.h"

#include "telephony/sip_phone.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace orvane::telephony::testing {

class PhoneTest : public ::testing::Test {
protected:
    void SetUp() override { enable_wideband_sip(); }
    void TearDown() override {
        // The callbacks write to members declared after `phone`, which are destroyed before it, so
        // the phone is stopped here while they still exist. It is null if the test never started
        // one.
        if (phone) phone->stop();
    }

    void start_phone(bool answer = true, const std::string& password = "geheim") {
        SipAccount account;
        account.server = "127.0.0.1";
        account.port = pbx.port();
        account.user = "bot";
        account.password = password;
        account.local_ip = "127.0.0.1";
        // Port 0 leaves the choice to the system; the port really bound is read into phone_port
        // after start().
        account.local_port = 0;
        account.register_timeout = 2.0;
        // Runs after the defaults are filled in, so a test can override any of them.
        if (configure_account) configure_account(account);
        phone = SipPhone::create(
            account,
            [this, answer](const std::shared_ptr<SipCall>& call) {
                prepare_call_audio(*call, {}, [this](const std::string& line) {
                    std::lock_guard guard(lock);
                    session_log.push_back(line);
                });
                {
                    // The guard ends before answer() is called: the mutex is not recursive, and a
                    // log callback run from there on this thread would lock it again.
                    std::lock_guard guard(lock);
                    calls.push_back(call);
                }
                // Answering comes last, so a test that has seen the 200 finds the call in `calls`.
                // With `answer` false the call stays unanswered until the test acts.
                if (answer) call->answer();
            },
            [this](const std::string& line) {
                std::lock_guard guard(lock);
                log.push_back(line);
            });
        // The resolver and the BYE handling are put in place before start(), so they are ready for
        // the first call.
        if (media_resolver) phone->set_media_resolver(media_resolver);
        enable_authenticated_bye(*phone, [this](const std::string& line) {
            std::lock_guard guard(lock);
            bye_log.push_back(line);
        });
        // start() blocks during registration, so it runs on another thread while this one keeps
        // calling pbx.next to give the PBX its turns. Messages taken here are thrown away.
        auto started = std::async(std::launch::async, [&] { phone->start(); });
        while (started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) pbx.next(0.02);
        // get() rethrows an exception from start(), so a failed start fails the test here.
        started.get();
        phone_port = phone->local_address().port;
    }

    std::shared_ptr<SipCall> call(std::size_t i = 0) {
        std::lock_guard guard(lock);
        // Null means no such call reached the handler, which tests use to show that an INVITE was
        // refused.
        return i < calls.size() ? calls[i] : nullptr;
    }
    bool bye_logged(const std::string& text) {
        std::lock_guard guard(lock);
        for (const auto& l : bye_log) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Sends an INVITE and returns the phone's final answer.
    std::optional<SipMessage> invite(const std::string& call_id, const std::string& payloads = "9 8 0 101") {
        pbx.send_to(invite_text(call_id, pbx.port(), phone_port, sdp_offer_body(media.port(), payloads)),
                    {"127.0.0.1", phone_port});
        return final_response();
    }
    std::optional<SipMessage> final_response(double timeout = 2.0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (std::chrono::steady_clock::now() < until) {
            auto m = pbx.next(0.05);
            // Provisional answers below 200 and requests from the phone are taken and dropped.
            // Each poll lasts at most 50 ms, so the deadline is checked often.
            if (m && !m->first.is_request && m->first.status >= 200) return m->first;
        }
        return std::nullopt;
    }
    std::optional<SipMessage> request(const std::string& method, double timeout = 2.0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (std::chrono::steady_clock::now() < until) {
            auto m = pbx.next(0.05);
            if (m && m->first.is_request && m->first.method == method) return m->first;
        }
        return std::nullopt;
    }
    void to_phone(const std::string& text) { pbx.send_to(text, {"127.0.0.1", phone_port}); }
    // The phone's final answer to the request of `call_id` (others are skipped).
    std::optional<SipMessage> final_response_to(const std::string& call_id, double timeout = 2.0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (std::chrono::steady_clock::now() < until) {
            auto m = pbx.next(0.05);
            if (m && !m->first.is_request && m->first.status >= 200 && m->first.call_id == call_id) return m->first;
        }
        return std::nullopt;
    }
    std::vector<std::string> log_lines() {
        std::lock_guard guard(lock);
        return log;
    }
    int count_log(const std::string& prefix) { return count_with_prefix(log_lines(), prefix); }
    // Answered and acknowledged call; returns the bot's To tag.
    std::string established(const std::string& call_id, const std::string& payloads = "9 8 0 101") {
        auto ok = invite(call_id, payloads);
        EXPECT_TRUE(ok && ok->status == 200);
        // EXPECT_TRUE does not end the function, so a missing answer has to return here before ok
        // is used; the caller gets an empty tag.
        if (!ok) return {};
        to_phone(dialog_request("ACK", call_id, pbx.port(), phone_port, 1, ok->to_tag));
        return ok->to_tag;
    }

    // Set before start_phone: changes to the account, a resolver for SDP host names.
    std::function<void(SipAccount&)> configure_account;
    HostResolver media_resolver;
    FakePbx pbx;
    // invite() names this socket's port in its offer, so the phone's media arrives here.
    LoopbackPeer media;
    std::shared_ptr<SipPhone> phone;
    int phone_port = 0;
    // Guards calls, log, bye_log and session_log.
    std::mutex lock;
    std::vector<std::shared_ptr<SipCall>> calls;
    std::vector<std::string> log;
    std::vector<std::string> bye_log;
    std::vector<std::string> session_log;
};

}  // namespace orvane::telephony::testing
