# Shared by the benchmark scripts that start outside programs on loopback.
# Source it, then call `require_tools NAME…` and `open_workspace`.

# Stops the script when a program it needs is not installed.
require_tools() {
  for tool in "$@"; do
    command -v "$tool" > /dev/null || { echo "missing $tool (scripts/packages.txt)" >&2; exit 1; }
  done
}

# Sets `dir` (a temporary folder) and `pids`. At exit every process in `pids`
# gets SIGTERM, a moment (baresip answers SIGTERM with a BYE and waits for its
# answer), then SIGKILL, and the folder goes.
open_workspace() {
  dir="$(mktemp -d)"
  pids=()
  trap close_workspace EXIT
}
close_workspace() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2> /dev/null || true; done
  rm -rf "$dir"
}

free_udp_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
