#pragma once
// What the tests of an attack on a real backend watch while it runs: the
// desktop app's polls of /health and /api/voicebot/status from loopback, the
// backend's resident size and temporary folder, and whether it still lives.
// Each watcher is a thread of its own, started where it is made (in the
// network namespace of the thread that makes it) and stopped and joined when
// it goes.
#include "backend_launcher.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::speech_server::test {

// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM); 0 when unknown.
inline std::uint64_t process_status_bytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// The process exists and has not ended (a zombie has).
inline bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

// The bytes of the regular files below `folder`.
inline std::uint64_t folder_bytes(const std::filesystem::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
    }
    return total;
}

// The app's two polls from loopback, in turn every `interval`, each with the
// app's limit of 2 s.
class AppPolls {
public:
    explicit AppPolls(std::uint16_t port, std::chrono::milliseconds interval = std::chrono::milliseconds(150))
        : thread_([this, port, interval] { run(port, interval); }) {}
    ~AppPolls() { stop(); }
    AppPolls(const AppPolls&) = delete;
    AppPolls& operator=(const AppPolls&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return took_ms_.size();
    }
    // Nearest rank of the polls so far.
    double p95_ms() const {
        std::lock_guard lock(mutex_);
        if (took_ms_.empty()) return 0;
        std::vector<double> sorted = took_ms_;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t rank = (sorted.size() * 95 + 99) / 100;
        return sorted[std::max<std::size_t>(rank, 1) - 1];
    }
    std::vector<std::string> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    std::string summary() const {
        std::ostringstream out;
        out << count() << " polls, p95 " << p95_ms() << " ms, " << failures().size() << " failed";
        for (const auto& f : failures()) out << "; " << f;
        return out.str();
    }

private:
    void run(std::uint16_t port, std::chrono::milliseconds interval) {
        try {
            poll(port, interval);
        } catch (...) {
            std::lock_guard lock(mutex_);
            failures_.push_back("the poll thread ended by an error");
        }
    }
    void poll(std::uint16_t port, std::chrono::milliseconds interval) {
        bool health = true;
        while (!stop_) {
            const char* target = health ? "/health" : "/api/voicebot/status";
            health = !health;
            const auto started = std::chrono::steady_clock::now();
            std::string failure;
            try {
                const auto [status, body] = orvane::testing::loopback_get(port, target, std::chrono::seconds(2));
                if (status != 200) failure = std::string(target) + " answered " + std::to_string(status);
            } catch (const std::exception& e) {
                failure = std::string(target) + ": " + e.what();
            } catch (...) {
                failure = std::string(target) + ": unknown error";
            }
            const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            {
                std::lock_guard lock(mutex_);
                took_ms_.push_back(took);
                if (!failure.empty()) failures_.push_back(failure);
            }
            std::this_thread::sleep_for(interval);
        }
    }

    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<double> took_ms_;
    std::vector<std::string> failures_;
    std::thread thread_;  // last: it starts once the rest is there
};

// The highest resident size of a process and the largest a folder grew to,
// sampled every 20 ms.
class PeakWatch {
public:
    explicit PeakWatch(pid_t pid, std::filesystem::path folder = {})
        : pid_(pid), folder_(std::move(folder)), thread_([this] { run(); }) {}
    ~PeakWatch() { stop(); }
    PeakWatch(const PeakWatch&) = delete;
    PeakWatch& operator=(const PeakWatch&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t peak_resident() const { return peak_resident_; }
    std::uint64_t peak_folder() const { return peak_folder_; }

private:
    void run() {
        while (!stop_) {
            try {
                peak_resident_ = std::max<std::uint64_t>(peak_resident_, process_status_bytes(pid_, "VmRSS"));
                if (!folder_.empty()) peak_folder_ = std::max<std::uint64_t>(peak_folder_, folder_bytes(folder_));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } catch (...) {
                // A file that went while it was counted: the next round counts again.
            }
        }
    }

    pid_t pid_;
    std::filesystem::path folder_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> peak_resident_{0};
    std::atomic<std::uint64_t> peak_folder_{0};
    std::thread thread_;
};

}  // namespace orvane::speech_server::test
