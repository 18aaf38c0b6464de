#!/usr/bin/env bash
# Load on the voice-bot routes the app polls, beside the health route, on the
# real backend: wrk (default 10 s, 16 connections, 4 threads) against
#   1. GET /health,
#   2. GET /api/voicebot/status with the whole catalogue in the voice library
#      (tiny seeded snapshots of the three models in the hub cache: 19
#      previews, every voice the catalogue has),
#   3. GET /api/voicebot/logs with 500 log lines.
# Prints requests per second and p99 of each; the goal is p99 under 20 ms
# for both voice-bot routes. Fails when a request failed.
#   bench/voicebot-load/run.sh [build-dir]     (default: build/release)
# DURATION, CONNECTIONS and THREADS override the defaults.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-16}"
threads="${THREADS:-4}"
python=/usr/bin/python3

command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
for p in basion fake-whisper-server make-tts-fixture; do
  [ -x "$build/bin/$p" ] || cmake --build "$build" --target "$p" >/dev/null
done

work="${WORK:-$(mktemp -d)}"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  [ -n "${WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The hub cache: the two Qwen models, the Orpheus model and its decoder.
commit=1111111111111111111111111111111111111111
snapshot() {  # repo-folder-name kind [size]
  local dir="$work/hub/models--$1/snapshots/$commit"
  "$build/bin/make-tts-fixture" --seed 7 --out "$dir" --kind "$2" ${3:+--size "$3"} --steer-eos first >/dev/null
  mkdir -p "$work/hub/models--$1/refs"
  printf '%s' "$commit" >"$work/hub/models--$1/refs/main"
}
snapshot Qwen--Qwen3-TTS-12Hz-1.7B-CustomVoice qwen 1b7
snapshot Qwen--Qwen3-TTS-12Hz-0.6B-CustomVoice qwen 0b6
snapshot canopylabs--3b-de-ft-research_release orpheus
snapshot hubertsiuzdak--snac_24khz snac

mkdir -p "$work/bin" "$work/models" "$work/app"
cp "$build/bin/fake-whisper-server" "$work/bin/whisper-server"
printf 'fake whisper model' >"$work/models/ggml-large-v3.bin"
port="$(free_port)"
# Nothing may reach a public service: the hub and the releases API point at
# a loopback port where nothing listens.
HOME="$work" LOCALAPPDATA="$work/local" HF_HUB_CACHE="$work/hub" HF_ENDPOINT="http://127.0.0.1:9" \
  WHISPER_RELEASE_API_URL="http://127.0.0.1:9" WHISPER_CPP_BIN_DIR="$work/bin" MODEL_CACHE_DIR="$work/models" \
  WHISPER_SERVER_PORT="$(free_port)" NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 KESTO_DESKTOP_PROCESS_ID=$$ \
  "$build/bin/basion" hubrin:app --host 127.0.0.1 --port "$port" --app-dir "$work/app" >"$work/server.log" 2>&1 &
server_pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 200); do curl -fs "$base/health" >/dev/null && break; sleep 0.1; done
curl -fs "$base/health" >/dev/null || { echo "backend did not start:" >&2; cat "$work/server.log" >&2; exit 1; }

previews() { curl -fs "$base/api/voicebot/status" | "$python" -c \
  'import json,sys; print(sum(len(m["previews"]) for m in json.load(sys.stdin)["tts_library"]["models"]))'; }
# Every voice of the catalogue: nine of each Qwen model and Orpheus's one.
want=19
for _ in $(seq 600); do [ "$(previews)" = "$want" ] && break; sleep 0.5; done
[ "$(previews)" = "$want" ] || { echo "the library did not list $want previews: $(previews)" >&2; tail -20 "$work/server.log" >&2; exit 1; }
# 500 log lines: each refused start writes one.
for _ in $(seq 520); do
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"ttsModel":"kein/modell"}' "$base/api/voicebot/start"
done
lines="$(curl -fs "$base/api/voicebot/logs" | "$python" -c 'import json,sys; print(len(json.load(sys.stdin)["logs"]))')"
echo "library: $want previews; log: $lines lines"

failed=0
run_wrk() {  # name path
  local out rps p99 non2xx sock
  out="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$base$2")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  non2xx="$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")"
  sock="$(grep 'Socket errors:' <<<"$out" || true)"
  printf '%-34s %12s req/s   p99 %8s' "$1" "$rps" "$p99"
  if [ -n "$non2xx" ] || [ -n "$sock" ]; then printf '   FAILED: %s %s' "${non2xx:+non-2xx $non2xx}" "$sock"; failed=1; fi
  printf '\n'
  last_p99="$p99"
}
ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[0-9]s$/ && v !~ /ms$/) n *= 1000; print n }'; }
goal() { awk -v v="$(ms "$1")" 'BEGIN { print (v < 20 ? "met" : "MISSED") }'; }

echo "command: wrk -t$threads -c$connections -d$duration --latency $base<path>"
run_wrk "GET /health" /health
run_wrk "GET /status ($want previews)" /api/voicebot/status; status_p99="$last_p99"
run_wrk "GET /logs (500 lines)" /api/voicebot/logs; logs_p99="$last_p99"
echo "status p99 $status_p99 (goal < 20 ms: $(goal "$status_p99")), logs p99 $logs_p99 (goal < 20 ms: $(goal "$logs_p99"))"
[ "$failed" = 0 ] || { echo "FAILED: some requests failed" >&2; exit 1; }
