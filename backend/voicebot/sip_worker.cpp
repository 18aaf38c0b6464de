// Start, stop and the SIP worker: the worker prepares everything a call
// needs (previews, appointment database, language model, codecs, calendar
// sync, TTS and whisper engines, recorded phrases), registers the phone with
// the PBX, idles until the run's stop signal, and deregisters the phone.
#include "voicebot/voicebot_manager.h"

#include "voicebot/calendar_sync.h"
#include "voicebot/debug_socket.h"
#include "voicebot/error_report.h"
#include "voicebot/llm_check.h"
#include "voicebot/scope_exit.h"
#include "voicebot/throw_trace.h"

#include "calendar/appointment_db.h"
#include "tts/frontend/voice_identity.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace orvane::voicebot {
namespace {

class SipBotPhone final : public BotPhone {
public:
    SipBotPhone(const telephony::SipAccount& account, telephony::SipPhone::IncomingCall on_incoming,
                   telephony::SipPhone::OnLog detail_log)
        : phone_(telephony::SipPhone::create(account, std::move(on_incoming), detail_log)) {
        telephony::enable_authenticated_bye(*phone_, std::move(detail_log));
    }
    void start() override { phone_->start(); }
    void stop() override { phone_->stop(); }
    std::shared_ptr<telephony::DatagramSocket> socket(std::string_view member) const override {
        return member == "sock" ? phone_->socket() : nullptr;
    }
    void set_socket(std::string_view member, std::shared_ptr<telephony::DatagramSocket> socket) override {
        if (member == "sock") phone_->set_socket(std::move(socket));
    }

private:
    std::shared_ptr<telephony::SipPhone> phone_;
};

}  // namespace

std::shared_ptr<BotPhone> make_sip_bot_phone(const telephony::SipAccount& account,
                                                telephony::SipPhone::IncomingCall on_incoming,
                                                telephony::SipPhone::OnLog detail_log) {
    return std::make_shared<SipBotPhone>(account, std::move(on_incoming), std::move(detail_log));
}

VoiceBotManager::WorkerSlot::~WorkerSlot() {
    std::lock_guard guard(lock);
    if (run) run->set();
    if (thread.joinable()) thread.join();
}

void VoiceBotManager::stop_worker() {
    std::lock_guard guard(worker_.lock);
    if (worker_.run) worker_.run->set();
    if (worker_.thread.joinable()) worker_.thread.join();
}

bool VoiceBotManager::start(std::shared_ptr<const VoiceBotConfigModel> config) {
    if (!config) throw std::invalid_argument("Voice-Bot-Konfiguration fehlt.");
    std::lock_guard guard(worker_.lock);
    if (is_running.load() || is_starting.load()) return false;
    if (worker_.alive.load()) throw StartRefused(kPreviousStopFinishing);
    tts::frontend::validate_provider(*config);
    // The last worker has ended (alive is false); only its thread is left.
    if (worker_.thread.joinable()) worker_.thread.join();
    std::shared_ptr<RunSignal> signal = begin_run(std::move(config));
    is_starting.store(true);
    add_log("Initialisiere Voice-Bot als SIP-Nebenstelle (FritzBox/Asterisk/OpenScape)...");
    worker_.run = signal;
    worker_.alive.store(true);
    try {
        worker_.thread = std::thread([this, signal] {
            worker_loop(signal);
            worker_.alive.store(false);
        });
    } catch (...) {
        worker_.alive.store(false);
        is_starting.store(false);
        throw;
    }
    return true;
}

void VoiceBotManager::stop() {
    if (!is_running.load() && !is_starting.load()) return;
    add_log("Beende Voice-Bot...");
    end_run();
    add_log("Voice-Bot gestoppt.");
}

void VoiceBotManager::prepare_bot_tts_engine() {
    std::lock_guard preview(preview_lock_);
    auto hold = hold_tts();
    if (!adopt_preview_engine_locked()) load_tts_model();
}

void VoiceBotManager::take_incoming_call(const std::shared_ptr<telephony::SipCall>& call) {
    if (!options_.sip_worker.incoming_call) {
        handle_incoming(call);
        return;
    }
    // Runs on the phone's SIP thread: nothing may escape into it.
    try {
        options_.sip_worker.incoming_call(*this, call);
    } catch (const std::exception& e) {
        add_log(std::string("Fehler bei Anrufannahme: ") + e.what());
    } catch (...) {
        add_log("Fehler bei Anrufannahme: unbekannter Fehler");
    }
}

void VoiceBotManager::worker_loop(const std::shared_ptr<RunSignal>& stop) {
    const auto fail = [this](const std::string& text) {
        set_error_message(text);
        const std::string line = "Fehler im Voice-Bot Worker: " + text;
        log_throw_frames(line);
        add_log(line);
    };
    try {
        ThrowTraceScope trace;
        try {
            run_phone(*stop);
        } catch (const std::exception& e) {
            fail(*e.what() != '\0' ? std::string(e.what()) : speech_server::error_kind_name(e));
            // The run is over: its calendar loop must not go on syncing.
            calendar_sync_->stop_background_loop();
        } catch (...) {
            fail("Unbekannter Fehler");
            calendar_sync_->stop_background_loop();
        }
    } catch (...) {
        std::fputs("Voice-Bot Worker: Fehler beim Protokollieren\n", stderr);
    }
    is_running.store(false);
    is_starting.store(false);
}

void VoiceBotManager::run_phone(const RunSignal& stop) {
    std::shared_ptr<BotPhone> phone;
    bool registered = false;
    // The phone is stopped however the run ends, so an error never leaves
    // the extension answering calls while the status says "error".
    ScopeExit stop_phone(
        [&] {
            if (!phone) return;
            phone->stop();
            phone.reset();
            if (registered) add_log("SIP-Client abgemeldet.");
        },
        [this](const std::exception_ptr&) { add_log("SIP-Client konnte nicht abgemeldet werden.", true); });
    run_worker_steps(stop, phone, registered);
}

void VoiceBotManager::run_worker_steps(const RunSignal& stop, std::shared_ptr<BotPhone>& phone, bool& registered) {
    const SipWorkerPorts& ports = options_.sip_worker;
    const auto detail = [this](const std::string& line) { add_log(line, true); };

    // Previews of the configured model; false: stopped while waiting.
    const bool previews_ready = ports.wait_previews ? ports.wait_previews() : wait_for_startup_previews();
    if (!previews_ready) {
        is_starting.store(false);
        return;
    }

    // The SIP user agent is linked into this program, so unlike a library
    // bound at run time it is always there: no check for it.

    const std::string db_path = config()->appointmentDbPath;
    if (ports.ensure_db) ports.ensure_db(db_path);
    else calendar::ensure_sqlite_db(db_path);
    detail("Termin-Datenbank (SQLite) erfolgreich initialisiert.");

    try {
        if (ports.check_llm) ports.check_llm(stop.token());
        else check_llm(*this, stop.token());
    } catch (...) {
        // A stop ends the check at once (its request is closed); the run
        // then ends as stopped, not as failed.
        if (!stop.is_set()) throw;
        is_starting.store(false);
        return;
    }

    try {
        if (ports.enable_wideband) ports.enable_wideband();
        else telephony::enable_wideband_sip();
    } catch (const std::exception& e) {
        // Without a G.722 codec the narrow-band codecs serve.
        detail(std::string("G.722 nicht verfügbar: ") + e.what());
    }

    if (const auto cfg = config(); cfg->enableCaldav) {
        calendar_sync_->start_background_loop(run_signal());
        detail("Kalender-Sync aktiv (" + cfg->calendarProvider + "). Führe ersten Terminabgleich durch...");
        calendar_sync_->sync_caldav_now();
    }

    detail("Initialisiere TTS (" + config()->ttsModel + ")...");
    prepare_bot_tts_engine();
    (void)get_tts_speaker();
    detail("TTS einsatzbereit.");

    const std::shared_ptr<SpeechRecognizer> speech = recognizer();
    if (!speech) throw std::runtime_error("Spracherkennung ist nicht verfügbar.");
    speech->ensure_engine_ready();
    detail("Whisper einsatzbereit.");

    if (stop.is_set()) {
        is_starting.store(false);
        return;
    }

    detail("Berechne und puffere Begrüßungstexte vorab...");
    {
        const auto cfg = config();
        for (const std::string* text : {&cfg->greetingText, &cfg->waitText, &cfg->thinkText, &cfg->successText}) {
            precache_phrase(*text);
        }
    }

    if (stop.is_set()) {
        is_starting.store(false);
        return;
    }

    const std::string ip = local_ip();
    detail("Lokale IP für SIP/RTP ermittelt: " + ip);
    const auto cfg = config();
    add_log("Registriere SIP-Konto " + cfg->sipUser + "@" + cfg->sipHost + "...");

    telephony::SipAccount account;
    account.server = cfg->sipHost;
    account.port = static_cast<int>(cfg->sipPort);
    account.user = cfg->sipUser;
    account.password = cfg->sipPassword;
    account.local_ip = ip;
    account.local_port = ports.local_sip_port;
    telephony::SipPhone::IncomingCall on_incoming = [this](const std::shared_ptr<telephony::SipCall>& call) {
        take_incoming_call(call);
    };
    const BotPhoneFactory& factory = ports.make_phone ? ports.make_phone : BotPhoneFactory(make_sip_bot_phone);
    phone = factory(account, std::move(on_incoming), detail);
    phone->start();
    registered = true;

    stop.wait_for(std::chrono::milliseconds(100));

    const std::shared_ptr<VoiceBotLog> log = log_;
    int wrapped = 0;
    for (std::string_view member : kTracedSocketMembers) {
        std::shared_ptr<telephony::DatagramSocket> socket = phone->socket(member);
        if (!socket) continue;
        phone->set_socket(member, std::make_shared<DebugSocket>(
                                      std::move(socket),
                                      [log](const std::string& message, bool is_advanced) { log->add(message, is_advanced); },
                                      "sip." + std::string(member)));
        ++wrapped;
    }
    if (wrapped > 0) detail("SIP-Logging aktiv: " + std::to_string(wrapped) + " Socket(s) erfolgreich überwacht.");

    add_log("SIP-Konto verbunden. Anrufannahme aktiv.");
    // A stop that came during registration wins: the phone is stopped at
    // once below and the status never shows "running".
    if (!stop.is_set()) {
        is_starting.store(false);
        is_running.store(true);
    }

    while (!stop.wait_for(std::chrono::seconds(1))) {
    }
}

}  // namespace orvane::voicebot
