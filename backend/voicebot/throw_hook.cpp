// Every C++ throw goes through the runtime's __cxa_throw. Defining it here
// (the program's own definition comes first in symbol lookup) lets a thread
// record its stack before unwinding starts; the runtime's own definition,
// found as the next one, then throws as usual. This file includes no C++
// header, so that no declaration of the runtime's own gets in the way.
#include <dlfcn.h>
#include <stdlib.h>

namespace orvane::voicebot {
// throw_trace.cpp: records the stack when a trace scope is open.
void record_throw_for_trace() noexcept;
// Called by every trace scope, so that the linker always takes this file
// from the library, also where a sanitizer runtime defines __cxa_throw first.
void throw_hook_anchor() noexcept {}
}  // namespace orvane::voicebot

extern "C" {

using RuntimeThrow = void (*)(void*, void*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
    orvane::voicebot::record_throw_for_trace();
    static const auto runtime = reinterpret_cast<RuntimeThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (runtime == nullptr) abort();
    runtime(object, type, destroy);
    __builtin_unreachable();
}

}  // extern "C"
