#pragma once
// Timer-resolution helpers of the transmit loop. Windows needs its system timer
// raised to 1 ms for 20 ms pacing; this build runs on other systems only, where
// the system timer is fine already, so both helpers do nothing.

namespace orvane::telephony {

// Handle of a granted 1 ms timer period; null when nothing was granted.
using Win32TimerHandle = void*;

// Returns null on every system this build supports.
Win32TimerHandle win32_timer_begin();
// Gives a granted period back; does nothing for null.
void win32_timer_end(Win32TimerHandle winmm);

}  // namespace orvane::telephony
