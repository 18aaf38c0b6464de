#pragma once
// The engine's fixed numbers, its availability probe and the frame budget
// of a text.
#include <functional>
#include <string_view>

namespace orvane::tts::qwen {

// Sample rate in Hz of the audio the engine delivers.
inline constexpr int SAMPLE_RATE = 24000;
// Codec frames per second: one frame is 80 ms, 1920 samples.
inline constexpr double FRAME_RATE = 12.5;
// Candidates that top-k sampling keeps.
inline constexpr int TOP_K = 50;

// Whether an engine can be built here. Our tensor layer runs on every
// machine this build targets, so the answer is true unless a probe was
// installed (tests and the loading path use one to see the other branch).
bool mlx_available();
// Installs `probe` in place of the built-in answer (a probe that throws
// answers false); an empty function restores it.
void set_mlx_probe(std::function<bool()> probe);

// Frames for four seconds plus 0.15 s per character (code point), truncated.
int max_frames_for(std::string_view text);

}  // namespace orvane::tts::qwen
