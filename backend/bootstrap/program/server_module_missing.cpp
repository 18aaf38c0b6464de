// TEMPORARY: linked into basion only while the speech server library is not
// part of the tree; removed from the build as soon as the `hubrin` target exists.
#include <cstdio>

#include "server/server_cli.h"

namespace hubrin {

int run_server_command_line(const std::vector<std::string>&) {
    std::fprintf(stderr, "server module not built\n");
    return 1;
}

}  // namespace hubrin
