#pragma once
// What a whole call from outside needs besides the PBX: the caller's speech
// from espeak-ng, a speech server whose engine is fake-whisper-server saying
// one transcript, and the caller's PCMU packets.
#include "kamailio_pbx.h"

#include "voicebot/voicebot_manager.h"

#include "backend_launcher.h"
#include "orvane/testing/loopback_port.h"
#include "speech_server/app.h"
#include "telephony/pcm16.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane::voicebot::testing {

// `text` spoken by espeak-ng into `dir`/`name`.wav and, as 8 kHz µ-law,
// `name`.ul; returns the µ-law bytes. Throws when a program fails.
inline std::string espeak_ulaw(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
    const std::filesystem::path wav = dir / (name + ".wav"), ulaw = dir / (name + ".ul");
    telephony::testing::PeerProcess espeak({"espeak-ng", "-v", "de", "-w", wav.string(), text}, dir / (name + ".espeak.out"));
    if (espeak.wait(30) != 0) throw std::runtime_error("espeak-ng failed");
    telephony::testing::PeerProcess sox({"sox", wav.string(), "-r", "8000", "-c", "1", "-t", "ul", ulaw.string()},
                                     dir / (name + ".sox.out"));
    if (sox.wait(30) != 0) throw std::runtime_error("sox failed");
    return telephony::testing::read_text(ulaw);
}

// The speech server of the backend for `manager`, its engine being
// fake-whisper-server (in `home`/bin) that answers every request with
// `transcript`.
inline std::unique_ptr<speech_server::SpeechServerApp> speech_server_saying(const std::filesystem::path& home,
                                                                      std::shared_ptr<VoiceBotManager> manager,
                                                                      const std::string& transcript) {
    orvane::testing::supply_model_file(home / "models");
    orvane::testing::install_fake_whisper_server(
        home / "bin" / "whisper-server",
        nlohmann::json{{"inference",
                        nlohmann::json::array({{{"json",
                                                 {{"text", transcript},
                                                  {"segments", nlohmann::json::array({{{"text", " " + transcript}}})}}}}})}});
    speech_server::AppOptions options;
    options.engine_options.supervisor_program = orvane::testing::built_program("basion");
    options.voice_bot_loader = [manager] {
        speech_server::VoiceBotModule module;
        module.manager = manager;
        return module;
    };
    const std::map<std::string, std::string> env = {
        {"WHISPER_SERVER_PORT", std::to_string(orvane::testing::free_loopback_port())},
        {"MODEL_CACHE_DIR", (home / "models").string()},
        {"WHISPER_CPP_BIN_DIR", (home / "bin").string()},
        {"WHISPER_SERVER_STARTUP_TIMEOUT_S", "20"},
    };
    return std::make_unique<speech_server::SpeechServerApp>(
        speech_server::load_server_config([env](const std::string& name) -> std::optional<std::string> {
            const auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        }),
        std::move(options));
}

// The next Monday to Friday after today (`later` more such days on), as
// YYYY-MM-DD: a day the default consultation hours take bookings on.
inline std::string next_weekday(int later = 0) {
    std::time_t t = std::time(nullptr);
    std::tm day{};
    for (int found = -1; found < later;) {
        t += 86400;
        localtime_r(&t, &day);
        if (day.tm_wday != 0 && day.tm_wday != 6) ++found;
    }
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &day);
    return text;
}

// The 12-byte header of a PCMU packet (payload type 0), to which the caller
// appends its 160 µ-law bytes.
inline telephony::Bytes pcmu_header(std::uint16_t seq, std::uint32_t ts) {
    telephony::Bytes packet(12, 0);
    packet[0] = 0x80;
    packet[2] = static_cast<std::uint8_t>(seq >> 8);
    packet[3] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    packet[8] = 0x12;
    packet[11] = 0x34;
    return packet;
}

}  // namespace orvane::voicebot::testing
