#pragma once
// The message a call fails with, for tests that compare error texts.
#include <exception>
#include <functional>
#include <string>

namespace orvane::testing {

// What `f` throws (its what()), or "(no error)" when it returns.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace orvane::testing
