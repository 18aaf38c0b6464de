#pragma once
// Each connection costs a descriptor; the usual soft limit of 1024 is below
// what the connection cap allows.
#include <cstdint>

namespace orvane::speech_server {

// Raises the soft RLIMIT_NOFILE to the hard one (or the kernel's per-process
// maximum when the hard one is unlimited) and returns the soft limit in force
// afterwards; on failure the limit stays and is returned unchanged.
std::uint64_t raise_descriptor_limit();

}  // namespace orvane::speech_server
