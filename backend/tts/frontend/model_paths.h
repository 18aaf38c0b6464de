#pragma once
// Which folder a TTS engine loads its model from, and whether that folder
// holds a complete model: a folder the user configured for the model, the
// model id itself when it names a folder, or the snapshot of the model's
// repository in the hub cache.
#include "tts/frontend/hub_client.h"
#include "tts/frontend/tts_settings.h"

#include <filesystem>
#include <string>

namespace orvane::tts::frontend {

struct ResolveOptions {
    // Look in the hub cache only; never go to the network.
    bool local_files_only = false;
    // The hub to ask; null: one made from the environment at each call.
    const HubClient* hub = nullptr;
};

// The configured folder for the record's ttsModel ("~" expanded, written in
// normal form), or the model id itself when no folder is configured (a
// folder of only blanks counts as none). Throws std::invalid_argument
// "TTS-Modellpfad muss absolut sein: <configured text>" for a relative one.
// Whether the folder exists is not checked.
std::string model_source(const TtsSettings& config);

// The folder to load the model from. A configured folder, or a model id
// that names an existing folder, is used as it stands (never replaced by a
// download) and must be complete: else std::invalid_argument
// "TTS-Modellordner fehlt oder ist unvollstaendig: <folder>". Otherwise the
// model id's snapshot from the hub, which must be complete: else
// "TTS-Modell ist unvollstaendig: <folder>". Hub errors pass unchanged.
std::string resolve_model_path(const TtsSettings& config, const ResolveOptions& options = {});

// True when `path` holds a regular config.json, at least one *.safetensors
// file directly in it and none of them empty, and every file named in the
// weight_map of every *.safetensors.index.json below it (at any depth) is a
// non-empty regular file beside that index. Links are followed; a dangling
// link counts as missing. An index that cannot be read or parsed, or has no
// weight_map, throws rather than reading as incomplete; a weight-map name
// that is absolute or holds ".." throws std::invalid_argument
// "TTS-Modell verweist auf eine Datei ausserhalb des Modellordners: <name>".
bool snapshot_complete(const std::filesystem::path& path);

// The SNAC decoder's snapshot folder from the hub, which must satisfy
// tts::orpheus::snac_complete: else std::invalid_argument
// "SNAC-Audiodecoder ist unvollstaendig: <folder>". Hub errors pass unchanged.
std::string resolve_snac_path(const ResolveOptions& options = {});

}  // namespace orvane::tts::frontend
