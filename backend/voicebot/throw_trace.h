#pragma once
// The stack of an exception as it stood where it was thrown, for error lines
// written after the stack has unwound. Only the return addresses are kept: a
// walk into a fixed buffer per thread, no allocation and no symbol tables.
// Turning addresses into names would build the debug tables of every library
// once per thread and never free them, which a backend that starts a thread
// per call and per start cannot afford; a developer resolves the printed
// module offsets offline (addr2line -e <module> <offset>).
//
// Recording costs one stack walk per throw, so only throws made while a
// ThrowTraceScope is alive on the throwing thread are recorded; elsewhere a
// throw costs nothing extra.
#include <string>

namespace orvane::voicebot {

class ThrowTraceScope {
public:
    // The outermost scope of a thread forgets the trace recorded before it.
    ThrowTraceScope();
    ~ThrowTraceScope();
    ThrowTraceScope(const ThrowTraceScope&) = delete;
    ThrowTraceScope& operator=(const ThrowTraceScope&) = delete;

    // The frames of the latest exception thrown on this thread inside a
    // scope, one line each ("#0 0x7f… libx.so+0x1a2b"), "" when none was
    // recorded. A rethrow keeps the first trace.
    static std::string last_trace();
};

}  // namespace orvane::voicebot
