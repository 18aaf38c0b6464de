#include "errors.h"

#include <cerrno>

namespace basion {

std::string error_kind(const std::exception& error) {
    if (dynamic_cast<const ValueError*>(&error)) return "ValueError";
    if (dynamic_cast<const KeyError*>(&error)) return "KeyError";
    if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
    return "RuntimeError";
}

std::string error_report(const std::exception& error) {
    if (dynamic_cast<const KeyError*>(&error)) return "KeyError: '" + std::string(error.what()) + "'";
    if (const auto* os = dynamic_cast<const std::system_error*>(&error)) {
        return "OSError: [Errno " + std::to_string(os->code().value()) + "] " + os->what();
    }
    return error_kind(error) + ": " + error.what();
}

void throw_os_error(const std::string& what) { throw_os_error(errno, what); }

void throw_os_error(int error_number, const std::string& what) {
    throw std::system_error(error_number, std::generic_category(), what);
}

}  // namespace basion
