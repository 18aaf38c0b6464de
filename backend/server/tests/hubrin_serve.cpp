// The speech server on its own: "hubrin_serve hubrin:app --host H --port P --app-dir DIR".
#include "server/server_cli.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    return hubrin::run_server_command_line(std::vector<std::string>(argv, argv + argc));
}
