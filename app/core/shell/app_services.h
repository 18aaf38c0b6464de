#pragma once
// The services that the main screen starts after sign-in and stops on
// sign-out or quit, each behind a small interface. appServices() is the
// process-wide registry; a service built later replaces its entry there and
// no screen code changes.
#include <QCoro/QCoroTask>

#include <memory>

namespace orvane::app {

// The folder pipeline runner. Its adapter hands the live settings map over.
class PipelineRunnerControl {
public:
    virtual ~PipelineRunnerControl() = default;
    virtual QCoro::Task<> start() = 0;
    // Ends once the runner's tasks have wound down.
    virtual QCoro::Task<> stop() = 0;
    // A file is being processed or waits for it.
    virtual bool hasActiveTasks() const = 0;
};

// The speech backend process (Sonvale).
class SpeechBackendControl {
public:
    virtual ~SpeechBackendControl() = default;
    virtual QCoro::Task<> init() = 0;
    virtual QCoro::Task<> startServer() = 0;
    // Starts stopping and returns at once; a backend the app only adopted is
    // refused (and logged) by the service itself.
    virtual void stopServer() = 0;
    // Stops a backend the app started and ends once it is gone; a failure
    // reaches the caller (an update must not replace a running backend).
    virtual QCoro::Task<> stopServerForUpdate() = 0;
    // A backend was started by the app or an already running one adopted.
    virtual bool isRunning() const = 0;
    // The last health answer said ready.
    virtual bool isReady() const = 0;
};

// The folder-structure HTTP API for the practice software.
class FolderApiControl {
public:
    virtual ~FolderApiControl() = default;
    virtual QCoro::Task<> start() = 0;
    virtual void stop() = 0;
};

// The voice-bot configuration file.
class VoiceBotConfigStore {
public:
    virtual ~VoiceBotConfigStore() = default;
    virtual QCoro::Task<> init() = 0;
};

enum class VoiceBotStatus { Stopped, Starting, Running, Error };

// The voice bot in the backend.
class VoiceBotControl {
public:
    virtual ~VoiceBotControl() = default;
    virtual VoiceBotStatus status() const = 0;
    virtual QCoro::Task<> startBot() = 0;
    virtual QCoro::Task<> stopBot() = 0;
};

struct AppServices {
    std::shared_ptr<PipelineRunnerControl> pipelineRunner;
    std::shared_ptr<SpeechBackendControl> speechBackend;
    std::shared_ptr<FolderApiControl> folderApi;
    std::shared_ptr<VoiceBotConfigStore> voiceBotConfig;
    std::shared_ptr<VoiceBotControl> voiceBot;
};

// A module above the core that builds a service hands its maker in here
// (at load time); defaultAppServices() builds the entry with it. The core
// itself never names those modules.
using SpeechBackendMaker = std::shared_ptr<SpeechBackendControl> (*)();
bool provideSpeechBackend(SpeechBackendMaker maker);
using VoiceBotConfigMaker = std::shared_ptr<VoiceBotConfigStore> (*)();
using VoiceBotMaker = std::shared_ptr<VoiceBotControl> (*)();
bool provideVoiceBot(VoiceBotConfigMaker makeConfig, VoiceBotMaker makeBot);

// The process-wide registry, filled with the entries available in this
// build. Replace an entry before the main screen is created.
AppServices& appServices();

// The services of this build; a std::logic_error when a module above the core
// did not hand in its maker.
AppServices defaultAppServices();

}  // namespace orvane::app
