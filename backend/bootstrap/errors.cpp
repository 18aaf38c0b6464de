/*
 * Maps exceptions to stable kind names and report lines, and builds the errors for failed commands
 * and system calls. The kind comes from the dynamic type, so an error must be caught by reference
 * to keep it.
 */
#include "errors.h"

#include <cerrno>

namespace orvane::bootstrap {

namespace {

// Joins the arguments with spaces for display only; nothing is quoted, so an argument containing
// spaces cannot be told from two.
std::string command_text(const std::vector<std::string>& command) {
    std::string text;
    for (const auto& part : command) text += (text.empty() ? "" : " ") + part;
    return text;
}

}  // namespace

CalledProcessError::CalledProcessError(const std::vector<std::string>& command, int returncode)
    : std::runtime_error("Command '" + command_text(command) + "' returned non-zero exit status " +
                         std::to_string(returncode) + "."),
      returncode_(returncode) {}

std::string error_kind(const std::exception& error) {
    if (dynamic_cast<const ValueError*>(&error)) return "ValueError";
    if (dynamic_cast<const CalledProcessError*>(&error)) return "CalledProcessError";
    if (dynamic_cast<const KeyError*>(&error)) return "KeyError";
    // Also matches classes derived from std::system_error, such as
    // std::filesystem::filesystem_error.
    if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
    return "RuntimeError";
}

std::string error_report(const std::exception& error) {
    if (dynamic_cast<const KeyError*>(&error)) return "KeyError: '" + std::string(error.what()) + "'";
    if (const auto* os = dynamic_cast<const std::system_error*>(&error)) {
        // what() already holds the caller's text followed by the system's description, so only the
        // number is added.
        return "OSError: [Errno " + std::to_string(os->code().value()) + "] " + os->what();
    }
    return error_kind(error) + ": " + error.what();
}

void throw_os_error(const std::string& what) { throw_os_error(errno, what); }

// The generic category reads the number as a POSIX errno value.
void throw_os_error(int error_number, const std::string& what) {
    throw std::system_error(error_number, std::generic_category(), what);
}

}  // namespace orvane::bootstrap
