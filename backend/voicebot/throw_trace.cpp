#include "voicebot/throw_trace.h"

#include <boost/stacktrace.hpp>

#include <optional>
#include <sstream>

namespace parlon {
namespace {

thread_local int scope_depth = 0;
thread_local bool recording = false;
thread_local std::optional<boost::stacktrace::stacktrace> last_throw;

}  // namespace

// throw_hook.cpp, the program's own __cxa_throw.
void throw_hook_anchor() noexcept;

ThrowTraceScope::ThrowTraceScope() {
    throw_hook_anchor();
    if (scope_depth++ == 0) last_throw.reset();
}

ThrowTraceScope::~ThrowTraceScope() { --scope_depth; }

std::string ThrowTraceScope::last_trace() {
    if (!last_throw) return {};
    std::ostringstream out;
    out << *last_throw;
    return out.str();
}

void record_throw_for_trace() noexcept {
    if (scope_depth == 0 || recording) return;
    recording = true;  // a throw inside the stack walk must not recurse
    try {
        // Skips this function and __cxa_throw itself.
        last_throw.emplace(2, static_cast<std::size_t>(-1));
    } catch (...) {
        last_throw.reset();
    }
    recording = false;
}
}  // namespace parlon
