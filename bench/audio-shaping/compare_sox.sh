#!/usr/bin/env bash
# Real-time factors of our time-stretch and telephone resampler beside
# `sox tempo` and `sox rate` on the same speech, in the same run, one core each.
# Usage: bench/audio-shaping/compare_sox.sh [build dir]   (default build/release)
# Needs espeak-ng and sox. The speech (about 60 s of German from espeak-ng) is
# written to a fresh folder under ${BENCH_TMP:-/var/tmp} and removed afterwards.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
bench="$build/bin/bench/audio_shaping_bench"
[ -x "$bench" ] || { echo "missing $bench (cmake --build --preset release --target audio_shaping_bench)" >&2; exit 1; }

dir="$(mktemp -d "${BENCH_TMP:-/var/tmp}/orvane-audio-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
text="Guten Tag, Sie sind mit der Praxis verbunden. Ich kann Ihnen einen Termin geben. \
Wann haetten Sie Zeit? Am Montag um zehn Uhr waere noch etwas frei, oder am Dienstag \
um halb drei. Bitte nennen Sie mir Ihren Namen und Ihr Geburtsdatum."
for _ in 1 2 3 4 5 6; do printf '%s ' "$text"; done > "$dir/text.txt"
espeak-ng -v de -f "$dir/text.txt" -w "$dir/speech22.wav"
sox "$dir/speech22.wav" -r 24000 "$dir/speech24.wav"
sox "$dir/speech22.wav" -t f32 "$dir/speech22.f32"
sox "$dir/speech24.wav" -t f32 "$dir/speech24.f32"
seconds=$(sox --i -D "$dir/speech24.wav")

# Best of three runs of one sox command; prints its real-time factor.
sox_rtf() {
  local best=""
  for _ in 1 2 3; do
    local start end t
    start=$(date +%s.%N)
    sox "$@"
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$seconds / $best" | bc -l
}

json="$dir/ours.json"
ORVANE_AUDIO_24K="$dir/speech24.f32" ORVANE_AUDIO_22K="$dir/speech22.f32" \
  "$bench" --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  > "$json" 2>/dev/null
ours() {  # median x_realtime of one benchmark name
  python3 -c 'import json,sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["run_name"] == sys.argv[2] and b.get("aggregate_name") == "median": print(b["x_realtime"])' "$json" "$1"
}

printf 'speech: %.1f s of espeak-ng German, 24000 Hz (and 22050 Hz as espeak-ng gives it)\n' "$seconds"
printf '%-36s %12s %12s\n' "operation" "ours (x RT)" "sox (x RT)"
row() { printf '%-36s %12.0f %12.0f\n' "$1" "$2" "$3"; }
row "stretch 0.75, 24 kHz, whole" "$(ours BM_Stretch/speed_pct:75/chunked:0)" "$(sox_rtf "$dir/speech24.wav" "$dir/o.wav" tempo 0.75)"
row "stretch 0.75, 24 kHz, 20 ms chunks" "$(ours BM_Stretch/speed_pct:75/chunked:1)" "$(sox_rtf "$dir/speech24.wav" "$dir/o.wav" tempo 0.75)"
row "stretch 1.25, 24 kHz, whole" "$(ours BM_Stretch/speed_pct:125/chunked:0)" "$(sox_rtf "$dir/speech24.wav" "$dir/o.wav" tempo 1.25)"
row "stretch 1.25, 24 kHz, 20 ms chunks" "$(ours BM_Stretch/speed_pct:125/chunked:1)" "$(sox_rtf "$dir/speech24.wav" "$dir/o.wav" tempo 1.25)"
for out in 8000 16000 24000; do
  row "resample 24000 -> $out" "$(ours BM_Resample/in:24000/out:$out)" "$(sox_rtf "$dir/speech24.wav" -r $out "$dir/o.wav")"
  row "resample 22050 -> $out" "$(ours BM_Resample/in:22050/out:$out)" "$(sox_rtf "$dir/speech22.wav" -r $out "$dir/o.wav")"
done
