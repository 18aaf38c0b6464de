#pragma once
// The SNAC 24 kHz decoder that turns Orpheus audio codes into speech: where
// it comes from and what a usable local copy holds.
#include <filesystem>

namespace orvane::tts::orpheus {

// Model-hub repository of the public SNAC 24 kHz speech decoder.
inline constexpr const char* SNAC_MODEL = "hubertsiuzdak/snac_24khz";

// True when `path` holds a regular file "config.json" and a regular, non-empty
// "pytorch_model.bin" (tested in that order; links are followed). A missing
// folder or file gives false; other file-system errors are thrown.
bool snac_complete(const std::filesystem::path& path);

}  // namespace orvane::tts::orpheus
