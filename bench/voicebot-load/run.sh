#!/usr/bin/env bash
# The voice bot's two preview routes under load while previews are being
# synthesised, beside the health route in the same run: a real backend with
# tiny Qwen weights of both models in its hub cache restores the default
# voice library at start-up and speaks its 18 previews one after another;
# as soon as the first is stored, three wrk runs start at once (default
# 10 s, 16 connections each):
#   POST /api/voicebot/tts/previews/status  (the small model's voices)
#   POST /api/voicebot/tts/preview          (the stored voice, speed 1.0)
#   GET  /health
# Prints requests per second and p99 of each, the previews stored during the
# run (at least one, or the run did not measure what it claims), and the
# goals: p99 of both preview routes under 20 ms and within 3x of /health's.
# Fails when a goal is missed or any request failed.
#   bench/voicebot-load/run.sh [build-dir]     (default: build/release)
# Then the two routes the app polls twice a second, at once beside /health
# (same wrk settings): GET /api/voicebot/status with the library's 18 preview
# states and GET /api/voicebot/logs holding 500 lines (each refused start
# writes one); goal: p99 of both under 20 ms.
# DURATION and CONNECTIONS override the defaults.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-16}"
. "$root/bench/lib/loopback_peers.sh"
require_tools wrk curl python3
for program in basion make-tts-fixture; do
  [ -x "$build/bin/$program" ] || cmake --build "$build" --target "$program" > /dev/null
done
open_workspace

small="Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice"
commit=7777777777777777777777777777777777777777
for model in "$small" "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice"; do
  repo="$dir/hub-cache/models--${model/\//--}"
  size=1b7
  [[ "$model" == *0.6B* ]] && size=0b6
  mkdir -p "$repo/refs"
  printf '%s' "$commit" > "$repo/refs/main"
  "$build/bin/make-tts-fixture" --seed 7 --out "$repo/snapshots/$commit" --kind qwen --size "$size" --tiny --steer-eos never
done

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
# This shell is the backend's parent, as the desktop app is. Every outside
# address points at a loopback port where nothing listens: the engines load
# from the hub cache.
KESTO_DESKTOP_PROCESS_ID=$$ LOCALAPPDATA="$dir/local" HF_HUB_CACHE="$dir/hub-cache" HF_ENDPOINT="http://127.0.0.1:9" \
  WHISPER_RELEASE_API_URL="http://127.0.0.1:9" MODEL_CACHE_DIR="$dir/models" WHISPER_CPP_BIN_DIR="$dir/bin" \
  HOME="$dir" "$build/bin/basion" hubrin:app --host 127.0.0.1 --port "$port" --app-dir "$dir" > "$dir/backend.log" 2>&1 &
pids+=($!)
base="http://127.0.0.1:$port"
api="$base/api/voicebot"

# The first stored preview of the small model (default settings).
voice=""
for _ in $(seq 1200); do
  status="$(curl -s -X POST -H 'Content-Type: application/json' -d "{\"ttsModel\":\"$small\"}" "$api/tts/previews/status" || true)"
  voice="$(python3 -c 'import json,sys
try: p=json.loads(sys.argv[1])["previews"]
except Exception: sys.exit(0)
print(next((x["speaker"] for x in p if x["state"]=="ready"), ""))' "$status")"
  [ -n "$voice" ] && break
  sleep 0.25
done
[ -n "$voice" ] || { echo "no preview was stored:" >&2; tail -20 "$dir/backend.log" >&2; exit 1; }

cat > "$dir/status.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"ttsModel":"$small"}'
LUA
cat > "$dir/preview.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"modelId":"$small","speaker":"$voice"}'
LUA

stored() { grep -c 'TTS-Hörprobe (.*) gespeichert' "$dir/backend.log" || true; }
before="$(stored)"
echo "command: wrk -t2 -c$connections -d$duration --latency [-s status.lua | -s preview.lua] (three at once; preview of $voice)"
wrk -t2 -c"$connections" -d"$duration" --latency -s "$dir/status.lua" "$api/tts/previews/status" > "$dir/status.out" &
w1=$!
wrk -t2 -c"$connections" -d"$duration" --latency -s "$dir/preview.lua" "$api/tts/preview" > "$dir/preview.out" &
w2=$!
wrk -t2 -c"$connections" -d"$duration" --latency "$base/health" > "$dir/health.out" &
w3=$!
wait "$w1" "$w2" "$w3"
during=$(( $(stored) - before ))

failed=0
# to_ms VALUE: wrk's "1.23ms" / "456.00us" / "1.20s" in milliseconds.
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000; printf "%.3f", n }'; }
report() {
  local out="$dir/$1.out" rps p99 non2xx sock
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$out")"
  p99="$(awk '$1 == "99%" {print $2}' "$out")"
  non2xx="$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")"
  sock="$(grep 'Socket errors:' "$out" || true)"
  printf '%-22s %10s req/s   p99 %9s' "$2" "$rps" "$p99"
  if [ -n "$non2xx" ] || [ -n "$sock" ]; then printf '   FAILED: %s %s' "${non2xx:+non-2xx $non2xx}" "$sock"; failed=1; fi
  printf '\n'
  eval "p99_$1=$(to_ms "$p99")"
}
report status "/tts/previews/status"
report preview "/tts/preview"
report health "/health"
echo "previews stored during the run: $during"
[ "$during" -ge 1 ] || { echo "no preview was synthesised during the run" >&2; failed=1; }

goal() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? "met" : "MISSED") }'; }
for route in status preview; do
  p="p99_$route"
  limit="$(awk -v h="$p99_health" 'BEGIN { printf "%.3f", 3 * h }')"
  r1="$(goal "${!p}" 20)"
  r2="$(goal "${!p}" "$limit")"
  echo "$route p99 ${!p} ms: under 20 ms $r1; within 3x of /health ($limit ms) $r2"
  [ "$r1" = met ] && [ "$r2" = met ] || failed=1
done
# The polled routes: 500 log lines first, then status, logs and /health at once.
for _ in $(seq 510); do
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"ttsModel":"kein/modell"}' "$api/start"
done
lines="$(curl -s "$api/logs" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["logs"]))')"
states="$(curl -s "$api/status" | python3 -c 'import json,sys; print(sum(len(m["previews"]) for m in json.load(sys.stdin)["tts_library"]["models"]))')"
echo "command: wrk -t2 -c$connections -d$duration --latency (status, logs, health at once; $states preview states, $lines log lines)"
wrk -t2 -c"$connections" -d"$duration" --latency "$api/status" > "$dir/bot_status.out" &
w1=$!
wrk -t2 -c"$connections" -d"$duration" --latency "$api/logs" > "$dir/logs.out" &
w2=$!
wrk -t2 -c"$connections" -d"$duration" --latency "$base/health" > "$dir/health.out" &
w3=$!
wait "$w1" "$w2" "$w3"
report bot_status "GET /status"
report logs "GET /logs"
report health "/health"
for route in bot_status logs; do
  p="p99_$route"
  r1="$(goal "${!p}" 20)"
  echo "$route p99 ${!p} ms: under 20 ms $r1"
  [ "$r1" = met ] || failed=1
done
exit "$failed"
