// Acceptance of an incoming call, on the SIP user agent's thread: audio
// first, then the table entry, the answer, who is calling, and the call's
// own thread. Nothing of the conversation runs here.
#include "voicebot/voicebot_manager.h"

#include "voicebot/caller_number.h"
#include "voicebot/error_report.h"
#include "voicebot/throw_trace.h"

#include "orvane/common/unicode_text.h"

#include <stdexcept>

namespace orvane::voicebot {
namespace {

constexpr const char* kAcceptFailed = "FEHLER beim Annehmen des Anrufs: ";

// A call that failed before its answer still rings at the PBX: it gets a
// final response, so the caller is not left ringing until the PBX gives up.
void turn_away(VoiceBotManager& manager, telephony::SipCall& call, bool unusable_offer) {
    const int status = unusable_offer ? 488 : 500;
    try {
        call.reject(status, unusable_offer ? "Not Acceptable Here" : "Server Internal Error");
    } catch (const std::exception& e) {
        manager.add_log(std::string("Anruf konnte nicht abgewiesen werden: ") + e.what(), true);
    }
}

}  // namespace

void VoiceBotManager::handle_incoming(const std::shared_ptr<telephony::SipCall>& sip) {
    ThrowTraceScope traces;
    try {
        if (!sip) throw std::invalid_argument("Eingehender Anruf ohne SIP-Verbindung.");
        const std::string call_id = orvane::common::py_strip(sip->request().header("Call-ID"));
        const std::shared_ptr<VoiceBotCall> call = VoiceBotCall::of_sip_call(sip);

        bool preparing = true;
        try {
            add_log("Neuer eingehender Anruf, bereite Audio vor...", true);
            prepare_call_audio(*call);
            preparing = false;
            if (!call_id.empty()) {
                std::lock_guard guard(calls_lock_);
                active_calls_by_id_[call_id] = call;
            }
            add_log("Sende 200 OK (Anruf annehmen)...", true);
            if (options_.answer_call) {
                options_.answer_call(*sip);
            } else {
                sip->answer();
            }
        } catch (const std::exception& e) {
            const std::string line = error_report(kAcceptFailed, e);
            forget_call(call_id, *call);
            add_log(line);
            // The telephone-audio layer reports an offer it cannot serve (no
            // codec of its own, not exactly one audio stream) this way.
            turn_away(*this, *sip, preparing && dynamic_cast<const std::invalid_argument*>(&e) != nullptr);
            return;
        }

        const telephony::SipMessage& invite = sip->request();
        const std::string caller_number = caller_number_of(
            [&invite](std::string_view name) { return invite.header(name); },
            [this](const std::string& message) { add_log("Konnte Anrufernummer nicht auslesen: " + message, true); });
        add_log("Eingehender Anruf angenommen (Anrufer: " + caller_number + ").");
        try {
            start_call_thread(call, caller_number, call_id);
        } catch (const std::exception& e) {
            // Answered but without a thread nobody would ever end it.
            add_log(error_report(kAcceptFailed, e));
            forget_call(call_id, *call);
            sip->hangup();
        }
    } catch (const std::exception& e) {
        // Nothing may reach the user agent's thread: it serves every call.
        add_log(error_report(kAcceptFailed, e));
        if (sip) turn_away(*this, *sip, false);
    } catch (...) {
        add_log(error_report(kAcceptFailed, std::current_exception()));
        if (sip) turn_away(*this, *sip, false);
    }
}

void VoiceBotManager::forget_call(const std::string& call_id, const VoiceBotCall& call) {
    if (call_id.empty()) return;
    std::lock_guard guard(calls_lock_);
    // A later call under the same Call-ID has replaced the entry: it stays.
    const auto it = active_calls_by_id_.find(call_id);
    if (it != active_calls_by_id_.end() && it->second.get() == &call) active_calls_by_id_.erase(it);
}

std::vector<std::string> VoiceBotManager::active_call_ids() const {
    std::lock_guard guard(calls_lock_);
    std::vector<std::string> out;
    out.reserve(active_calls_by_id_.size());
    for (const auto& [id, call] : active_calls_by_id_) out.push_back(id);
    return out;
}

}  // namespace orvane::voicebot
