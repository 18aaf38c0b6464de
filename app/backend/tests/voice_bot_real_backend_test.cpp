// The voice-bot client's backend check against the real `basion`: with no
// backend running it starts one through the backend service and waits for
// the voice routes.
#include <gtest/gtest.h>

#include "backend/tests/voice_bot_test_support.h"
#include "backend/voice_bot_config_manager.h"
#include "backend/voice_bot_service.h"

namespace orvane::app::backend::test {
namespace {

TEST_F(RealBackend, ConfiguringTheLibraryStartsTheBackendAndWaitsForItsVoiceRoutes) {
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
    // This backend's voice routes have no handlers yet (501): the check
    // keeps asking and ends with the unreachable message instead of sending
    // the library to a backend that cannot take it.
    EXPECT_EQ(error, QStringLiteral("Sonvale-Backend nicht erreichbar. Server-Port und Python-Umgebung in Sonvale prüfen."));
    EXPECT_FALSE(bot.pollingActive());
    QCoro::waitFor(bot.shutdown());
}

}  // namespace
}  // namespace orvane::app::backend::test
