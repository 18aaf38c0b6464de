// The voice-bot client's backend check against the real `basion`: with no
// backend running it starts one through the backend service, waits for the
// voice routes and hands the library over.
#include <gtest/gtest.h>

#include "backend/tests/voice_bot_test_support.h"
#include "backend/voice_bot_config_manager.h"
#include "backend/voice_bot_service.h"

namespace orvane::app::backend::test {
namespace {

TEST_F(RealBackend, ConfiguringTheLibraryStartsTheBackendWaitsForItsVoiceRoutesAndHandsItOver) {
    SonvaleServerService& s = service(realOptions());
    configurePorts();
    auto configs = std::make_shared<VoiceBotConfigManager>(std::make_shared<FakeSecretStore>());
    QCoro::waitFor(configs->init());
    VoiceBotServiceOptions o;
    o.connectAttempts = 8;
    o.attemptPause = 500ms;
    VoiceBotService bot(&s, configs, o);
    ASSERT_EQ(s.processId(), 0);
    const std::optional<QString> error = runTask(bot.configureTtsLibrary(configs->config), 60000);
    // The backend was started by the app and answers its health route.
    EXPECT_GT(s.processId(), 0) << s.logs().join('\n').toStdString();
    EXPECT_TRUE(s.isRunning());
    // Its voice routes answer: the library is taken and its progress polled.
    EXPECT_EQ(error, std::nullopt) << error.value_or(QString()).toStdString();
    EXPECT_TRUE(bot.pollingActive());
    QCoro::waitFor(bot.shutdown());
}

}  // namespace
}  // namespace orvane::app::backend::test
