// The speech server on its own: "speech_server_serve hubrin:app --host H --port P --app-dir DIR".
// With HUBRIN_SERVE_TEST_ROUTES=1 a stand-in voice-bot module adds
// /api/voicebot/echo (a WebSocket that echoes every message) and
// /api/voicebot/sleep (a blocking handler that takes 30 s), for the tests of
// the shutdown.
#include "speech_server/app.h"
#include "speech_server/server_cli.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

class IdleManager : public orvane::speech_server::VoiceBotManager {
public:
    void restore_library() override {}
    bool wait_for_previews(const std::stop_token*) override { return true; }
};

orvane::speech_server::VoiceBotModule test_module() {
    orvane::speech_server::VoiceBotModule m;
    m.manager = std::make_shared<IdleManager>();
    m.router.add_websocket("/echo", [](orvane::speech_server::WebSocketStream& ws, const orvane::speech_server::Request&) -> boost::asio::awaitable<void> {
        for (;;) {
            boost::beast::flat_buffer buffer;
            co_await ws.async_read(buffer, boost::asio::use_awaitable);
            ws.text(ws.got_text());
            co_await ws.async_write(buffer.data(), boost::asio::use_awaitable);
        }
    });
    m.router.add("GET", "/sleep", [](const orvane::speech_server::Request&) {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return orvane::speech_server::json_response(orvane::speech_server::Json::object());
    });
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* t = std::getenv("HUBRIN_SERVE_TEST_ROUTES"); t && std::string(t) == "1") {
        orvane::speech_server::set_voice_bot_loader(&test_module);
    }
    return orvane::speech_server::run_server_command_line(std::vector<std::string>(argv, argv + argc));
}
