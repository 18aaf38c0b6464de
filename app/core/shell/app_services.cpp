#include "core/shell/app_services.h"

#include "core/files/folder_api.h"
#include "core/runner/pipeline_runner.h"
#include "core/settings/settings_manager.h"
#include "core/shell/log_console.h"

namespace orvane::app {
namespace {

// Each placeholder says plainly in the log that its service is missing, so a
// user reading the protocol is not left waiting for something that never runs.

// The runner works on its own copy of the live settings; the settings screen
// hands it changes through reloadSettings.
class PipelineRunnerService final : public PipelineRunnerControl {
public:
    QCoro::Task<> start() override {
        nlohmann::ordered_json settings = SettingsManager::instance().settings();
        QCoro::Task<> starting = PipelineRunner::instance().start(std::move(settings));
        co_await starting;
    }
    QCoro::Task<> stop() override {
        QCoro::Task<> stopping = PipelineRunner::instance().stop();
        co_await stopping;
    }
    bool hasActiveTasks() const override { return PipelineRunner::instance().hasActiveTasks(); }
};

class UnavailableSpeechBackend final : public SpeechBackendControl {
public:
    QCoro::Task<> init() override { co_return; }
    QCoro::Task<> startServer() override {
        customPrint(QStringLiteral("Das Sonvale-Backend ist in dieser Version noch nicht verfügbar und wird nicht gestartet."));
        co_return;
    }
    void stopServer() override {}
    QCoro::Task<> stopServerForUpdate() override { co_return; }
    bool isRunning() const override { return false; }
    bool isReady() const override { return false; }
};

// The folder API for the practice's workstations (port 8182).
class FolderApiService final : public FolderApiControl {
public:
    QCoro::Task<> start() override {
        QCoro::Task<> starting = DexmoraApiService::instance().start();
        co_await starting;
    }
    void stop() override { DexmoraApiService::instance().stop(); }
};

class UnavailableVoiceBotConfig final : public VoiceBotConfigStore {
public:
    QCoro::Task<> init() override {
        customPrint(QStringLiteral("Die Voice-Bot-Konfiguration ist in dieser Version noch nicht verfügbar."));
        co_return;
    }
};

class UnavailableVoiceBot final : public VoiceBotControl {
public:
    VoiceBotStatus status() const override { return VoiceBotStatus::Stopped; }
    QCoro::Task<> startBot() override {
        customPrint(QStringLiteral("Der Voice-Bot ist in dieser Version noch nicht verfügbar."));
        co_return;
    }
    QCoro::Task<> stopBot() override { co_return; }
};

SpeechBackendMaker& speechBackendMaker() {
    static SpeechBackendMaker maker = nullptr;
    return maker;
}

struct VoiceBotMakers {
    VoiceBotConfigMaker config = nullptr;
    VoiceBotMaker bot = nullptr;
};

VoiceBotMakers& voiceBotMakers() {
    static VoiceBotMakers makers;
    return makers;
}

}  // namespace

bool provideVoiceBot(VoiceBotConfigMaker makeConfig, VoiceBotMaker makeBot) {
    voiceBotMakers() = VoiceBotMakers{makeConfig, makeBot};
    return true;
}

bool provideSpeechBackend(SpeechBackendMaker maker) {
    speechBackendMaker() = maker;
    return true;
}

AppServices defaultAppServices() {
    const SpeechBackendMaker makeSpeechBackend = speechBackendMaker();
    std::shared_ptr<SpeechBackendControl> speechBackend =
        makeSpeechBackend ? makeSpeechBackend() : std::make_shared<UnavailableSpeechBackend>();
    const VoiceBotMakers bot = voiceBotMakers();
    std::shared_ptr<VoiceBotConfigStore> voiceBotConfig =
        bot.config ? bot.config() : std::make_shared<UnavailableVoiceBotConfig>();
    std::shared_ptr<VoiceBotControl> voiceBot = bot.bot ? bot.bot() : std::make_shared<UnavailableVoiceBot>();
    return AppServices{std::make_shared<PipelineRunnerService>(), std::move(speechBackend),
                       std::make_shared<FolderApiService>(), std::move(voiceBotConfig), std::move(voiceBot)};
}

AppServices& appServices() {
    static AppServices services = defaultAppServices();
    return services;
}

}  // namespace orvane::app
