#include "net/body_limit.h"

#include <curl/curl.h>

#include <algorithm>

namespace orvane::net {

bool BodyBudget::admit(std::size_t n) {
    if (exceeded_ != Exceeded::none) return false;
    if (n > limit_.max_bytes - std::min(received_, limit_.max_bytes)) {
        exceeded_ = Exceeded::size;
        return false;
    }
    // curl checks its own time limit only between reads; a body that
    // streams without pause must not outlast the limit either.
    if (expired()) return false;
    received_ += n;
    return true;
}

bool BodyBudget::expired() {
    if (exceeded_ == Exceeded::time) return true;
    if (Clock::now() - start_ < limit_.total) return false;
    if (exceeded_ == Exceeded::none) exceeded_ = Exceeded::time;
    return true;
}

std::chrono::milliseconds BodyBudget::remaining() const {
    const auto left = limit_.total - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    return std::max(left, std::chrono::milliseconds(0));
}

std::string size_text(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " Bytes";
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

std::string BodyBudget::failure_text(std::string_view source) const {
    switch (exceeded_) {
        case Exceeded::size:
            return "Antwort von " + std::string(source) + " ist größer als " + size_text(limit_.max_bytes) +
                   "; abgebrochen.";
        case Exceeded::time:
            return "Antwort von " + std::string(source) + " dauerte länger als " + duration_text(limit_.total) +
                   "; abgebrochen.";
        case Exceeded::none: break;
    }
    return {};
}

void apply_to_curl(CURL* easy, const BodyBudget& budget) {
    // A second later than the budget's own end: curl's clock may run a
    // little ahead of ours, and a transfer it ends must find the budget
    // spent, so that the failure is named as the time limit.
    const long ms = static_cast<long>(budget.remaining().count()) + 1000;
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
}

}  // namespace orvane::net
