#include "core/shell/app_services.h"

#include "core/files/folder_api.h"
#include "core/runner/pipeline_runner.h"
#include "core/settings/settings_manager.h"

#include <stdexcept>

namespace orvane::app {
namespace {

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

// The folder API for the practice's workstations (port 8182).
class FolderApiService final : public FolderApiControl {
public:
    QCoro::Task<> start() override {
        QCoro::Task<> starting = DexmoraApiService::instance().start();
        co_await starting;
    }
    void stop() override { DexmoraApiService::instance().stop(); }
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
    // The makers are handed in while the app library loads, before any
    // screen asks; a missing one is a build that left its module out.
    const SpeechBackendMaker makeSpeechBackend = speechBackendMaker();
    const VoiceBotMakers bot = voiceBotMakers();
    if (!makeSpeechBackend || !bot.config || !bot.bot) {
        throw std::logic_error("Dienste der App unvollständig: Sonvale-Backend oder Voice-Bot nicht eingebunden");
    }
    return AppServices{std::make_shared<PipelineRunnerService>(), makeSpeechBackend(),
                       std::make_shared<FolderApiService>(), bot.config(), bot.bot()};
}

AppServices& appServices() {
    static AppServices services = defaultAppServices();
    return services;
}

}  // namespace orvane::app
