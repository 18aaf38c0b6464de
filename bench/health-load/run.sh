#!/usr/bin/env bash
# Load on the speech server's health route: wrk for 10 s with 64 connections
# against the server program on a free loopback port. Prints requests per
# second and the 99th-percentile latency; fails when any request failed.
#   bench/health-load/run.sh [build-dir]     (default: build/release)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
server="$build/bin/tests/hubrin_serve"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-4}"

command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
[ -x "$server" ] || cmake --build "$build" --target hubrin_serve >/dev/null

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Port 0: the server takes a free port and names it in its "Serving on" line.
# The engine preload must not reach a public service: releases API and model
# hub point at a loopback port where nothing listens.
MODEL_CACHE_DIR="$work/models" WHISPER_CPP_BIN_DIR="$work/bin" HOME="$work" \
  WHISPER_RELEASE_API_URL="http://127.0.0.1:9" HF_ENDPOINT="http://127.0.0.1:9" \
  "$server" hubrin:app --host 127.0.0.1 --port 0 --app-dir "$work" 2>"$work/server.log" &
server_pid=$!

port=""
for _ in $(seq 100); do
  port="$(sed -n 's|.*Serving on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/server.log")"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
head -1 <&3 | grep -q ' 200 ' || { echo "health check failed" >&2; exit 1; }
exec 3<&-

cmd=(wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$port/health")
echo "command: ${cmd[*]}"
out="$("${cmd[@]}")"
echo "$out"

rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
non2xx="$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")"
sock_errors="$(grep -c 'Socket errors:' <<<"$out" || true)"
echo "requests/s: $rps  p99 latency: $p99  non-2xx: ${non2xx:-0}  socket-error lines: $sock_errors"
if [ -n "$non2xx" ] || [ "$sock_errors" != "0" ]; then
  echo "FAILED: some requests failed" >&2
  exit 1
fi
