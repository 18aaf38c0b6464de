/*
 * Holds one process-wide availability probe behind a mutex, written by set_mlx_probe and read by
 * mlx_available, and derives a frame budget from text length.
 */
#include "tts/qwen/qwen_constants.h"

#include <mutex>
#include <utility>

#include "orvane/common/unicode_text.h"

namespace orvane::tts::qwen {
namespace {

std::mutex& probe_mutex() {
    static std::mutex m;
    return m;
}

std::function<bool()>& probe_slot() {
    static std::function<bool()> probe;
    return probe;
}

}  // namespace

bool mlx_available() {
    std::function<bool()> probe;
    {
        const std::lock_guard lock(probe_mutex());
        // Copied so that the probe runs after the lock is released; a probe calling back into this
        // pair would otherwise deadlock.
        probe = probe_slot();
    }
    if (!probe) return true;
    // The answer is a yes or no; a failing probe means no engine here.
    try {
        return probe();
    } catch (...) {
        return false;
    }
}

void set_mlx_probe(std::function<bool()> probe) {
    const std::lock_guard lock(probe_mutex());
    probe_slot() = std::move(probe);
}

int max_frames_for(std::string_view text) {
    const double n = static_cast<double>(orvane::common::codepoint_length(text));
    // Ten characters give 12.5 * 5.5 = 68.75, hence 68.
    return static_cast<int>(FRAME_RATE * (0.15 * n + 4.0));
}

}  // namespace orvane::tts::qwen
