// Downloads the "small" model from a hub through WhisperModelService and
// prints the wall time and the process's memory before and after:
//   bench_whisper_model_download HUB_URL MODEL_FOLDER
// Output, one line: "seconds=<s> rss_before_kib=<k> peak_kib=<k> bytes=<n>".
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "pipelines/whisper_model_service.h"

namespace {

using namespace orvane::app;

// Log text goes to stderr, so stdout carries nothing but the result line; the stop request
// completes at once because no bot runs here.
class QuietHost final : public WhisperModelHost {
public:
    void addLog(const QString& text) override { std::fprintf(stderr, "%s\n", qPrintable(text)); }
    QCoro::Task<> stopForWhisperModel(QString) override { co_return; }
};

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKib(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // With the key "VmRSS:", the extra 1 skips the tab after the colon, so "VmRSS:\t  5120 kB"
        // yields 5120.
        if (line.startsWith(key)) return line.mid(static_cast<qsizetype>(qstrlen(key)) + 1).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// The strings are taken by value so that the coroutine frame owns them across suspensions;
// `exitCode` refers to main's local, which must outlive the run.
QCoro::Task<> run(QString hub, QString folder, int& exitCode) {
    WhisperModelServiceOptions options;
    options.hubUrl = hub;
    options.host = std::make_shared<QuietHost>();
    options.pinnedSha256 = std::map<QString, QString>{};
    WhisperModelService service(options);
    WhisperConfig config;
    config.modelId = QStringLiteral("small");
    config.modelFolder = folder;
    // Read after the service is built, so its construction counts in the baseline; VmHWM below is
    // the peak since the process started, not since this point.
    const long before = statusKib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    try {
        QCoro::Task<> downloading = service.download(config);
        co_await downloading;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "download failed: %s\n", e.what());
        // A failed download still falls through to the result line and to exit(), which ends
        // main's event loop.
        exitCode = 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds=%.3f rss_before_kib=%ld peak_kib=%ld bytes=%lld\n", seconds, before, statusKib("VmHWM:"),
                static_cast<long long>(service.bytesReceived()));
    QCoreApplication::exit(exitCode);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HUB_URL MODEL_FOLDER\n", argv[0]);
        return 2;
    }
    int exitCode = 0;
    const QString hub = QString::fromLocal8Bit(argv[1]);
    const QString folder = QString::fromLocal8Bit(argv[2]);
    std::unique_ptr<QCoro::Task<>> task;
    // The zero timer starts the run inside exec(): exit() has no effect before the loop runs, so a
    // download that failed without suspending would otherwise leave exec() waiting forever.
    QTimer::singleShot(0, [&] { task = std::make_unique<QCoro::Task<>>(run(hub, folder, exitCode)); });
    const int code = app.exec();
    return code != 0 ? code : exitCode;
}
