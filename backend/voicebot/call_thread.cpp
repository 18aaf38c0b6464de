// The call thread: one per answered call, owned by the manager's call table.
// It runs the dialog, logs how it ended, and always tidies up: the table
// entry, the count, a hang-up while the line is still connected, the end
// line and the phase "ended". A finished thread is joined by the next call
// or at shutdown, never left detached.
#include "voicebot/voicebot_manager.h"

#include "voicebot/error_report.h"
#include "voicebot/stderr_logger.h"
#include "voicebot/scope_exit.h"
#include "voicebot/throw_trace.h"

namespace orvane::voicebot {

void VoiceBotManager::handle_call(const std::shared_ptr<VoiceBotCall>& call, const std::string& caller_number,
                                  const std::string& call_id) {
    ThrowTraceScope traces;
    CallAudioPort& line = *call->port;
    active_calls_.fetch_add(1);
    ScopeExit clean_up(
        [&] {
            forget_call(call_id, *call);
            active_calls_.fetch_sub(1);
            // Only a line still connected is hung up; a caller or PBX that
            // ended the call is left alone.
            if (line.answered()) {
                try {
                    line.hang_up();
                } catch (const std::exception& e) {
                    add_log(std::string("Anruf konnte nicht beendet werden: ") + e.what());
                }
            }
            add_log("Anruf beendet (Status: " + line.state_name() + ").");
            set_audio_phase(*call, "ended");
        },
        [this](std::exception_ptr error) { add_log(error_report("Aufräumen des Anrufs fehlgeschlagen: ", error)); });
    try {
        add_log("Dialog für " + caller_number + " wird gestartet. Status vor Dialog: " + line.state_name(), true);
        if (options_.run_dialog) {
            options_.run_dialog(call, caller_number);
        } else {
            run_dialog(call, caller_number);
        }
        add_log("Dialog für " + caller_number + " regulär beendet. Status nach Dialog: " + line.state_name(), true);
    } catch (const std::exception& e) {
        const std::string report = error_report("Sprachdialog abgebrochen mit Fehler: ", e);
        set_audio_phase(*call, "error");
        add_log(report);
    }
}

void VoiceBotManager::start_call_thread(std::shared_ptr<VoiceBotCall> call, std::string caller_number,
                                        std::string call_id) {
    std::vector<std::thread> finished;
    {
        std::lock_guard guard(call_threads_lock_);
        for (auto it = call_threads_.begin(); it != call_threads_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(it->thread));
                it = call_threads_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, call = std::move(call), caller_number = std::move(caller_number),
                            call_id = std::move(call_id), done] {
            try {
                handle_call(call, caller_number, call_id);
            } catch (const std::exception& e) {
                logger()->error("Anruf-Thread beendet mit Fehler: {}", e.what());
            } catch (...) {
                logger()->error("Anruf-Thread beendet mit unbekanntem Fehler");
            }
            done->store(true);
        });
        call_threads_.push_back({std::move(thread), std::move(done)});
    }
    // Done threads have returned from their body: joining them is quick.
    for (std::thread& t : finished) t.join();
}

void VoiceBotManager::join_call_threads() {
    std::vector<CallThread> threads;
    {
        std::lock_guard guard(call_threads_lock_);
        threads.swap(call_threads_);
    }
    if (threads.empty()) return;
    // Every call ends at its next look at the stop signal.
    run_signal()->set();
    for (CallThread& t : threads) {
        if (t.thread.joinable()) t.thread.join();
    }
}

std::size_t VoiceBotManager::call_threads() const {
    std::lock_guard guard(call_threads_lock_);
    return call_threads_.size();
}

}  // namespace orvane::voicebot
