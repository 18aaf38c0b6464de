#pragma once
// Error kinds of the backend's start-up. Every failure before the server runs
// ends the process with status 1 and a one-line report on standard error that
// begins with the kind name, so that the desktop app's log shows what failed.
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::bootstrap {

// A value that cannot be used: a malformed number, an invalid process id, too
// few supervisor arguments.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A required environment variable is not set; what() is the variable's name.
class KeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A program that was run to its end exited with a non-zero status.
class CalledProcessError : public std::runtime_error {
public:
    CalledProcessError(const std::vector<std::string>& command, int returncode);
    // The exit status (128 + the signal for a program a signal ended).
    int returncode() const { return returncode_; }

private:
    int returncode_;
};

// Stable kind name of an error: "ValueError", "KeyError", "OSError" (a
// std::system_error), "CalledProcessError" or "RuntimeError" (every other
// error).
std::string error_kind(const std::exception& error);

// The report line for an error that ends the process, without a line end:
// "KeyError: 'NAME'", "OSError: [Errno 9] ...", "<kind>: <message>".
std::string error_report(const std::exception& error);

// An operating-system error for the current errno, with `what` naming the
// failed operation.
[[noreturn]] void throw_os_error(const std::string& what);
[[noreturn]] void throw_os_error(int error_number, const std::string& what);

}  // namespace orvane::bootstrap
