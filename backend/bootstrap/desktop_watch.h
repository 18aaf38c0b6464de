#pragma once
// Ties the backend's life to the desktop app that started it: the backend
// becomes the leader of a new session and process group, and a background
// thread kills that whole group with SIGKILL once the backend has been handed
// to another parent, i.e. once the app is gone however it ended.
#include <chrono>
#include <cstdint>

namespace orvane::bootstrap {

inline constexpr std::chrono::milliseconds kDesktopPollInterval{200};

// `parent_pid` must be the backend's direct parent. Refusals, before anything
// changes: ValueError "Invalid desktop process ID" (0 or less, or the
// backend's own id), RuntimeError "The desktop process has already exited"
// (the parent is someone else), OSError when setsid fails. The watch thread
// never keeps the process alive and has no way to stop.
void watch_desktop_process(std::int64_t parent_pid);

}  // namespace orvane::bootstrap
