#pragma once
// An error with a stable kind name: logs and the health route name it, and
// texts for the user that depend on the kind look at it, not at the message.
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane::speech_server {

class NamedError : public std::runtime_error {
public:
    NamedError(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
};

}  // namespace orvane::speech_server
