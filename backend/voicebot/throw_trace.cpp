/*
 * Keeps the stack of the latest throw per thread and turns it into text on request. The throw hook
 * calls record_throw_for_trace, which stores raw addresses only while a scope is open; last_trace
 * looks up their modules later, when allocating is harmless to the walk. All state is
 * thread-local, so no locks are needed.
 */
#include "voicebot/throw_trace.h"

#include <dlfcn.h>
#include <unwind.h>

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace orvane::voicebot {
namespace {

constexpr std::size_t kMaxFrames = 48;

struct RecordedFrames {
    std::array<std::uintptr_t, kMaxFrames> addresses{};
    std::size_t count = 0;
};

thread_local int scope_depth = 0;
thread_local bool recording = false;
thread_local RecordedFrames last_throw;

struct Walk {
    RecordedFrames* out;
    int skip;
};

_Unwind_Reason_Code take_frame(_Unwind_Context* context, void* arg) {
    auto* walk = static_cast<Walk*>(arg);
    if (walk->skip > 0) {
        --walk->skip;
        return _URC_NO_REASON;
    }
    const std::uintptr_t ip = _Unwind_GetIP(context);
    if (ip == 0) return _URC_END_OF_STACK;
    walk->out->addresses[walk->out->count++] = ip;
    // Stops at the 48th frame, before another write could run past the array.
    return walk->out->count == kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

// throw_hook.cpp, the program's own __cxa_throw.
void throw_hook_anchor() noexcept;

ThrowTraceScope::ThrowTraceScope() {
    throw_hook_anchor();
    // A nested scope (depth 1 to 2) keeps what is already recorded.
    if (scope_depth++ == 0) last_throw.count = 0;
}

// The trace stays, so a handler can still read it after unwinding has closed the scope.
ThrowTraceScope::~ThrowTraceScope() { --scope_depth; }

std::string ThrowTraceScope::last_trace() {
    std::string out;
    for (std::size_t i = 0; i < last_throw.count; ++i) {
        const std::uintptr_t address = last_throw.addresses[i];
        char line[96];
        // dladdr only looks up which loaded module holds the address.
        Dl_info info{};
        const char* module = "?";
        // Without a known module the line shows "?" and the absolute address.
        std::uintptr_t offset = address;
        if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fname != nullptr) {
            const char* slash = info.dli_fname;
            for (const char* p = info.dli_fname; *p != '\0'; ++p) {
                if (*p == '/') slash = p + 1;
            }
            module = *slash != '\0' ? slash : info.dli_fname;
            // For example, 0x7f0000001a2b in a module loaded at 0x7f0000000000 gives 0x1a2b.
            offset = address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        }
        std::snprintf(line, sizeof line, "#%zu 0x%" PRIxPTR " ", i, address);
        out += line;
        out += module;
        std::snprintf(line, sizeof line, "+0x%" PRIxPTR "\n", offset);
        out += line;
    }
    return out;
}

void record_throw_for_trace() noexcept {
    if (scope_depth == 0 || recording) return;
    recording = true;  // a throw inside the stack walk must not recurse
    // A later throw replaces the earlier trace, and take_frame fills from index 0.
    last_throw.count = 0;
    // Skips this function and __cxa_throw itself.
    Walk walk{&last_throw, 2};
    _Unwind_Backtrace(take_frame, &walk);
    recording = false;
}
}  // namespace orvane::voicebot
