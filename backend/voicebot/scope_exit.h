#pragma once
// Runs a clean-up step when a scope ends, however it ends. An error of the
// step itself reaches the caller when the scope ended normally; while
// another error is already on its way out, the step's error goes to
// `on_error` instead (a second exception in flight would end the process).
#include <exception>
#include <functional>
#include <utility>

namespace orvane::voicebot {

class ScopeExit {
public:
    explicit ScopeExit(std::function<void()> step, std::function<void(std::exception_ptr)> on_error = {})
        : step_(std::move(step)), on_error_(std::move(on_error)), errors_at_start_(std::uncaught_exceptions()) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() noexcept(false) {
        if (std::uncaught_exceptions() == errors_at_start_) {
            step_();
            return;
        }
        try {
            step_();
        } catch (...) {
            if (on_error_) on_error_(std::current_exception());
        }
    }

private:
    std::function<void()> step_;
    std::function<void(std::exception_ptr)> on_error_;
    int errors_at_start_;
};

}  // namespace orvane::voicebot
