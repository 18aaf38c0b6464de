#pragma once
// What the runner's tests share: spinning the event loop until a condition
// holds, and a pipeline handler that records what it was given.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>

#include <QCoro/QCoroTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/files/processed_file_registry.h"
#include "core/runner/pipeline_dispatcher.h"

namespace orvane::app::test {

// Runs the event loop until `done` answers true; false after `ms`.
inline bool spinUntil(const std::function<bool()>& done, int ms = 8000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// Removes a folder the runner may be writing its keep-alive file into at that
// very moment (from a worker thread): a removal that loses that race is tried again.
inline void removeFolderTree(const std::filesystem::path& folder) {
    for (int attempt = 0;; ++attempt) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        if (!ec) return;
        if (attempt == 50) throw std::filesystem::filesystem_error("cannot remove", folder, ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline void spinFor(int ms) {
    spinUntil([] { return false; }, ms);
}

class RecordingHandler : public PipelineHandler {
public:
    enum class Outcome { Register, Leave, Throw };
    struct Call {
        QString path;
        qint64 size = 0;
        QString mode;
        std::chrono::steady_clock::time_point at;
    };

    explicit RecordingHandler(DatabaseManager* registry) : registry_(registry) {}

    QCoro::Task<> process(QString file, nlohmann::ordered_json pipeline, nlohmann::ordered_json, StopQuery stop,
                          std::optional<int>) override {
        const int index = static_cast<int>(calls.size());
        calls.push_back({file, QFileInfo(file).size(), QString::fromStdString(pipeline.value("modus", "")),
                         std::chrono::steady_clock::now()});
        ++running;
        // Held until the test lets this call finish (or the runner stops, unless told to ignore it).
        while (holdCalls && index >= finishAllowed && !(honourStop && stop())) {
            auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
            co_await pause;
        }
        --running;
        if (outcome == Outcome::Throw) throw std::runtime_error("Testfehler");
        if (outcome == Outcome::Register) {
            auto registering = registry_->registriereInDatenbank(file);
            co_await registering;
        }
    }

    std::vector<Call> calls;
    int running = 0;
    bool holdCalls = false;
    bool honourStop = true;
    int finishAllowed = 0;
    Outcome outcome = Outcome::Register;

private:
    DatabaseManager* registry_;
};

}  // namespace orvane::app::test
