#!/usr/bin/env bash
# Load on the speech server's health route, measured in one run beside two
# references: wrk (default 10 s, 64 connections, 4 threads) against
#   1. the server program on a free loopback port,
#   2. the same server while 1,000 idle connections from 127.0.0.2 and up are
#      held open (idle_connections.py),
#   3. Debian's nginx, 4 workers, `return 200` with the same body,
#   4. Debian's FastAPI on uvicorn answering the same body (fastapi_health.py).
# Each runs ROUNDS times (default 3, the two server runs alternating) and the
# best counts. Prints requests per second and p99 latency of each run, the
# ratios the server must reach (idle >= 0.9 x plain, >= 20 x uvicorn,
# >= 0.5 x nginx) and fails when any request failed.
#   bench/health-load/run.sh [build-dir]     (default: build/release)
# DURATION, CONNECTIONS, THREADS, IDLE_CONNECTIONS and ROUNDS override the defaults;
# SKIP_REFERENCES=1 runs the server alone.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$root/bench/health-load"
build="${1:-$root/build/release}"
server="$build/bin/tests/speech_server_serve"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-4}"
idle="${IDLE_CONNECTIONS:-1000}"
rounds="${ROUNDS:-3}"
python=/usr/bin/python3

command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
[ -x "$server" ] || cmake --build "$build" --target speech_server_serve >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2; exit 1
}

failed=0
# run_wrk NAME PORT: sets rps and p99.
run_wrk() {
  local cmd=(wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$2/health")
  local out
  out="$("${cmd[@]}")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  local non2xx sock
  non2xx="$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")"
  sock="$(grep 'Socket errors:' <<<"$out" || true)"
  printf '%-28s %12s req/s   p99 %8s' "$1" "$rps" "$p99"
  if [ -n "$non2xx" ] || [ -n "$sock" ]; then
    printf '   FAILED: %s %s' "${non2xx:+non-2xx $non2xx}" "$sock"
    failed=1
  fi
  printf '\n'
}

echo "command: wrk -t$threads -c$connections -d$duration --latency http://127.0.0.1:PORT/health"

# The cap is raised so that the idle connections and wrk's fit side by side,
# and the header deadline so that they stay open for the whole run instead of
# being cut and opened again all at once: the run measures what open idle
# connections cost, not the cap or the reconnecting. The engine preload must
# not reach a public service: releases API and model hub point at a loopback
# port where nothing listens.
MODEL_CACHE_DIR="$work/models" WHISPER_CPP_BIN_DIR="$work/bin" HOME="$work" HTTP_MAX_CONNECTIONS=4096 \
  HTTP_HEADER_TIMEOUT_S=120 WHISPER_RELEASE_API_URL="http://127.0.0.1:9" HF_ENDPOINT="http://127.0.0.1:9" \
  "$server" hubrin:app --host 127.0.0.1 --port 0 --app-dir "$work" 2>"$work/server.log" &
server_pid=$!
pids+=("$server_pid")
port=""
for _ in $(seq 100); do
  port="$(sed -n 's|.*Serving on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/server.log")"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
"$python" -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' \
  "http://127.0.0.1:$port/health" >"$work/health.json"

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
plain=0
loaded=0
# Rounds alternate the two runs and the best of each counts, so that other
# load on the machine weighs less on their ratio.
for _ in $(seq "$rounds"); do
  run_wrk "speech server" "$port"; plain="$(best "$plain" "$rps")"
  "$python" "$here/idle_connections.py" "$port" "$idle" 50 >"$work/idle.out" &
  idle_pid=$!
  pids+=("$idle_pid")
  for _ in $(seq 300); do grep -q ready "$work/idle.out" && break; sleep 0.1; done
  grep -q ready "$work/idle.out" || { echo "the idle connections did not open" >&2; exit 1; }
  sleep 1  # both sides settle after opening them
  run_wrk "speech server, $idle idle open" "$port"; loaded="$(best "$loaded" "$rps")"
  stop "$idle_pid"
done
stop "$server_pid"
echo "best of $rounds: speech server $plain, with idle connections $loaded"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
goal() { awk -v r="$1" -v g="$2" 'BEGIN { print (r >= g ? "met" : "MISSED") }'; }
echo "idle load / plain:    $(ratio "$loaded" "$plain")  (goal >= 0.9: $(goal "$(ratio "$loaded" "$plain")" 0.9))"

if [ "${SKIP_REFERENCES:-0}" != 1 ]; then
  # nginx with the same body, on a port of its own, logs in the work folder.
  nginx_port="$(free_port)"
  mkdir -p "$work/nginx"
  # Inside nginx's single quotes, backslash and quote are escaped.
  nginx_body="$(sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g" "$work/health.json")"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { default_type application/json; return 200 '$nginx_body'; }
  }
}
CONF
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_for_port "$nginx_port"
  nginx=0
  for _ in $(seq "$rounds"); do run_wrk "nginx (4 workers)" "$nginx_port"; nginx="$(best "$nginx" "$rps")"; done
  stop "$nginx_pid"

  uvicorn_port="$(free_port)"
  HEALTH_BODY_FILE="$work/health.json" "$python" -m uvicorn --app-dir "$here" fastapi_health:app \
    --host 127.0.0.1 --port "$uvicorn_port" --no-access-log --log-level warning &
  uvicorn_pid=$!
  pids+=("$uvicorn_pid")
  wait_for_port "$uvicorn_port"
  uvicorn=0
  for _ in $(seq "$rounds"); do run_wrk "FastAPI + uvicorn" "$uvicorn_port"; uvicorn="$(best "$uvicorn" "$rps")"; done
  stop "$uvicorn_pid"

  echo "speech server / uvicorn: $(ratio "$plain" "$uvicorn")  (goal >= 20: $(goal "$(ratio "$plain" "$uvicorn")" 20))"
  echo "speech server / nginx:   $(ratio "$plain" "$nginx")  (goal >= 0.5: $(goal "$(ratio "$plain" "$nginx")" 0.5))"
fi

if [ "$failed" != 0 ]; then
  echo "FAILED: some requests failed" >&2
  exit 1
fi
