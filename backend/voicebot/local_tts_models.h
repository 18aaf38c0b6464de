#pragma once
// Which supported TTS models are installed on this machine, where their
// files are, and why a look-up failed. Looks at the file system and the
// model hub's local cache only; never downloads.
#include "tts/frontend/hub_client.h"
#include "tts/frontend/tts_settings.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orvane::voicebot {

struct LocalTtsModel {
    std::string id;
    bool installed = false;
    std::string provider;               // "qwen" or "orpheus"
    std::optional<std::string> path;    // the folder found; none when no folder was found
    std::optional<std::string> error;   // why the look-up failed; none when the model is simply absent
    // {"id", "installed", "provider", "path", "error"} in this order.
    nlohmann::ordered_json to_json() const;
};

// One record per supported model, in catalogue order, each looked up with
// `config`'s TTS settings (model folders included) and the model replaced;
// defaults when `config` is null. `hub` null: one from the environment.
// A model missing from the hub cache is simply not installed; an unusable
// folder, an incomplete model or decoder, or a file error is reported in
// `error`; any other failure is thrown.
std::vector<LocalTtsModel> local_tts_models(const tts::frontend::TtsSettings* config = nullptr,
                                            const tts::frontend::HubClient* hub = nullptr);

}  // namespace orvane::voicebot
