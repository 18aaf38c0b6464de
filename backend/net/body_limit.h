#pragma once
// What reading one answer of a peer may cost: a size bound and a total time
// limit counted from the request's start. Every libcurl read of the backend
// counts its body through a BodyBudget, so an answer that never ends, or one
// that trickles in just fast enough to escape an idle limit, ends with a
// clear error instead of growing the process or holding its thread.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

typedef void CURL;  // as curl/curl.h declares it

namespace orvane::net {

struct BodyLimit {
    std::size_t max_bytes = 0;
    std::chrono::milliseconds total{0};
};

class BodyBudget {
public:
    using Clock = std::chrono::steady_clock;
    enum class Exceeded { none, size, time };

    explicit BodyBudget(BodyLimit limit, Clock::time_point start = Clock::now()) : limit_(limit), start_(start) {}

    // Counts `n` more body bytes. False, and the budget is spent for good,
    // when they would pass the size bound or the time is up: the transfer
    // is to end then (a libcurl write callback returns 0).
    bool admit(std::size_t n);
    // True once the total time has run out; marks the budget spent. Callers
    // that wait without data ask this between their waits.
    bool expired();
    Exceeded exceeded() const { return exceeded_; }
    // Time left of the total, never negative.
    std::chrono::milliseconds remaining() const;

    // "Antwort von <source> ist größer als 4 MiB; abgebrochen." or
    // "Antwort von <source> dauerte länger als 30 s; abgebrochen."; empty
    // while no bound was passed.
    std::string failure_text(std::string_view source) const;

private:
    BodyLimit limit_;
    Clock::time_point start_;
    std::size_t received_ = 0;
    Exceeded exceeded_ = Exceeded::none;
};

// "4 MiB", or "1500 Bytes" for a size that is no whole number of MiB.
std::string size_text(std::size_t bytes);
// "30 s", or "1500 ms" for a time that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds d);

// Hands libcurl what is left of the total time (CURLOPT_TIMEOUT_MS, a second
// more), so that it also ends a transfer that sends nothing at all. A
// transfer it ends so fails with CURLE_OPERATION_TIMEDOUT, and expired() is
// true then.
void apply_to_curl(CURL* easy, const BodyBudget& budget);

}  // namespace orvane::net
