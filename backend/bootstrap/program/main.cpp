// The backend process: server mode or the whisper child supervisor.
#include <string>
#include <vector>

#include "backend_main.h"
#include "server/server_cli.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return basion::backend_main(args, &hubrin::run_server_command_line);
}
