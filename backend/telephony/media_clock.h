#pragma once
// The clock and sleep of the media loops, replaceable so tests can make a
// wake-up late on purpose.
namespace orvane::telephony {

class MediaClock {
public:
    virtual ~MediaClock() = default;
    // Monotonic seconds.
    virtual double now() const = 0;
    virtual void sleep(double seconds) const = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for.
const MediaClock& steady_media_clock();

}  // namespace orvane::telephony
