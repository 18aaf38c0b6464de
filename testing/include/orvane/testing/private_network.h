#pragma once
// Moves the calling test process, and every process it starts from then on,
// into a network of its own: a new user namespace (the same user id inside)
// holding a new network namespace whose only interface is a loopback that is
// up. Peers that listen on fixed ports (the bot's SIP port 5070) then never
// meet those of another test running at the same time.
#include <string>

namespace orvane::testing {

// Empty when the process now has its own network; otherwise why not (the
// kernel allows no user namespaces, or the process already runs threads, as
// unshare then refuses). Call it first in a test, before any thread starts.
std::string enter_private_network();

}  // namespace orvane::testing
