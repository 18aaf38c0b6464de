#pragma once
// The stack of an exception as it stood where it was thrown, for error lines
// written after the stack has unwound. Recording costs one stack walk per
// throw, so only throws made while a ThrowTraceScope is alive on the
// throwing thread are recorded; elsewhere a throw costs nothing extra.
#include <string>

namespace parlon {

class ThrowTraceScope {
public:
    // The outermost scope of a thread forgets the trace recorded before it.
    ThrowTraceScope();
    ~ThrowTraceScope();
    ThrowTraceScope(const ThrowTraceScope&) = delete;
    ThrowTraceScope& operator=(const ThrowTraceScope&) = delete;

    // The formatted trace of the latest exception thrown on this thread
    // inside a scope ("" when none was). A rethrow keeps the first trace.
    static std::string last_trace();
};

}  // namespace parlon
