#pragma once
// The Orpheus engine's own signal that its caller's cancellation test
// answered true; the voice bot turns it into floment::AudioStreamCancelled
// with this as the nested cause.
#include <exception>

namespace parlon {

class OrpheusCancelled : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

}  // namespace parlon
