/*
 * Provides the real clock behind the MediaClock interface as one shared, stateless object, created
 * on first use.
 */
#include "telephony/media_clock.h"

#include <chrono>
#include <thread>

namespace orvane::telephony {
namespace {

class SteadyMediaClock final : public MediaClock {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) const override {
        // Zero or negative waits return at once, so a loop already past its deadline may pass the
        // difference as it is.
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

}  // namespace

const MediaClock& steady_media_clock() {
    static const SteadyMediaClock clock;
    return clock;
}

}  // namespace orvane::telephony
