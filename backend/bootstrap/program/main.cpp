// The backend process: server mode or the whisper child supervisor.
#include <string>
#include <vector>

#include "backend_main.h"
#include "server/server_cli.h"
#include "voicebot/voicebot_module.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    // The speech server loads the voice bot while it is built; the loader
    // must be in place before that.
    parlon::register_voice_bot_loader();
    return basion::backend_main(args, &hubrin::run_server_command_line);
}
