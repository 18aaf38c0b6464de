#pragma once
// The Orpheus engine's own signal that its caller's cancellation test
// answered true; the voice bot turns it into floment::AudioStreamCancelled
// with this as the nested cause.
#if PARLON_WITH_LYRAND
#include "tts/lyrand/lyrand.h"

namespace parlon {
using OrpheusCancelled = lyrand::OrpheusCancelled;
}  // namespace parlon
#else
#include <exception>

namespace parlon {

// Until the Orpheus engine is part of the build: the same shape as its own.
class OrpheusCancelled : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

}  // namespace parlon
#endif
