// The backend process: server mode or the whisper child supervisor.
#include <string>
#include <vector>

#include "backend_main.h"
#include "speech_server/server_cli.h"
#include "voicebot/voicebot_module.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    // The speech server loads the voice bot while it is built; the loader
    // must be in place before that.
    orvane::voicebot::register_voice_bot_loader();
    return orvane::bootstrap::backend_main(args, &orvane::speech_server::run_server_command_line);
}
