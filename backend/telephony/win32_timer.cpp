#include "telephony/win32_timer.h"

namespace orvane::telephony {

Win32TimerHandle win32_timer_begin() { return nullptr; }

void win32_timer_end(Win32TimerHandle) {}

}  // namespace orvane::telephony
