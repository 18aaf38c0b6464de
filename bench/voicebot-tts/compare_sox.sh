#!/usr/bin/env bash
# The voice bot's PCM16 preparation beside `sox rate` on the same speech, and
# what the TTS slot adds to an engine's first emit and whole-text call.
# Usage: bench/voicebot-tts/compare_sox.sh [build dir]   (default build/release)
# Needs espeak-ng and sox; the speech goes to a fresh folder under
# ${BENCH_TMP:-/var/tmp}, removed afterwards.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
bench="$build/bin/bench/voicebot_tts_bench"
[ -x "$bench" ] || { echo "missing $bench (cmake --build --preset release --target voicebot_tts_bench)" >&2; exit 1; }

dir="$(mktemp -d "${BENCH_TMP:-/var/tmp}/orvane-voicebot-tts-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
text="Guten Tag, Sie sind mit der Praxis verbunden. Wann haetten Sie Zeit? Am Montag um zehn Uhr waere noch etwas frei."
for _ in 1 2 3 4 5 6 7 8; do printf '%s ' "$text"; done > "$dir/text.txt"
espeak-ng -v de -f "$dir/text.txt" -w "$dir/speech22.wav"
sox "$dir/speech22.wav" -r 24000 "$dir/speech24.wav"
sox "$dir/speech24.wav" -t f32 "$dir/speech24.f32"
seconds=$(sox --i -D "$dir/speech24.wav")

sox_rtf() {  # best of three runs of one sox command, as a real-time factor
  local best=""
  for _ in 1 2 3; do
    local start end t
    start=$(date +%s.%N); sox "$@"; end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$seconds / $best" | bc -l
}

json="$dir/ours.json"
ORVANE_AUDIO_24K="$dir/speech24.f32" "$bench" --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true > "$json" 2>/dev/null
median() {  # median of one benchmark's field
  python3 -c 'import json,sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["run_name"] == sys.argv[2] and b.get("aggregate_name") == "median": print(b[sys.argv[3]])' "$json" "$1" "$2"
}

printf 'speech: %.1f s of espeak-ng German at 24000 Hz\n' "$seconds"
printf '%-34s %12s %12s\n' "PCM16 preparation" "ours (x RT)" "sox (x RT)"
for out in 8000 16000; do
  printf '%-34s %12.0f %12.0f\n' "24000 -> $out" "$(median BM_Pcm16/out:$out x_realtime)" \
    "$(sox_rtf "$dir/speech24.wav" -r $out -b 16 "$dir/o.wav")"
done
printf '\n%-34s %12s %12s %12s\n' "TTS slot (microseconds)" "manager" "engine" "added"
added() {
  local m e
  m=$(median "$1" real_time); e=$(median "$2" real_time)
  printf '%-34s %12.2f %12.2f %12.2f\n' "$3" "$m" "$e" "$(echo "$m - $e" | bc -l)"
}
added BM_FirstEmit/direct:0/feed:0 BM_FirstEmit/direct:1/feed:0 "first emit, text"
added BM_FirstEmit/direct:0/feed:1 BM_FirstEmit/direct:1/feed:1 "first emit, feed"
added BM_WholeText/direct:0 BM_WholeText/direct:1 "whole text (0.5 s to 8 kHz)"
if [ -n "$(median BM_FirstEmitReal/direct:0/feed:0/manual_time real_time)" ]; then
  printf '\n%-34s %12s %12s %12s\n' "real engine, tiny snapshot (ms)" "manager" "engine" "added"
  added BM_FirstEmitReal/direct:0/feed:0/manual_time BM_FirstEmitReal/direct:1/feed:0/manual_time "first emit, text"
  added BM_FirstEmitReal/direct:0/feed:1/manual_time BM_FirstEmitReal/direct:1/feed:1/manual_time "first emit, feed"
fi
