#pragma once
// `primvel`, the backend's installer: it installs the backend's Debian
// runtime packages, then puts the default neural TTS model into the hub
// cache, so that the first voice-bot start does not have to download it.
// Everything it says goes to standard output as plain German lines.
#include <string>

namespace orvane::bootstrap::installer {

// The hub repository of the default TTS model.
inline constexpr const char* kDefaultTtsRepository = "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice";

// Step 1: the packages of requirements_file() that dpkg does not list as
// installed go to `apt-get install`; when none is missing nothing else runs
// (no network, no root needed). Throws: bootstrap::ValueError for a bad name
// (before anything is started), bootstrap::CalledProcessError when dpkg-query
// or apt-get fails, OSError when the list cannot be read or a tool started.
void install_requirements();

// Step 2: the whole snapshot of kDefaultTtsRepository at its default
// revision into the hub cache of HubSettings::from_environment(), every file
// checked against the hub's listed size and digest. Never throws: a failure
// is one "Hinweis: ..." line naming the error.
void preload_qwen_tts();

// Both steps and the closing line; the process's exit status. A failed step
// 1 ends the run with one report line on standard error and the failed
// program's exit status (1 for errors of our own): no step 2, no closing line.
int run_installer();

}  // namespace orvane::bootstrap::installer
