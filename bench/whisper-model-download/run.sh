#!/usr/bin/env bash
# The app's Whisper model download against curl, in one run: the model
# service fetches "ggml-small.bin" (default 1 GiB, the GGML magic first) from
# fake-hub on loopback through the hub's "/resolve/main/" path, streams it
# into its partial file, syncs it to disk, checks length and magic and renames
# it into place; the reference is `curl -o` of the same URL followed by
# `sync FILE` (so both put the same bytes on the disk). Prints the median throughput of
# both, their ratio (goal: within 10 %) and the service's memory before the
# download and at its peak (goal: flat, not growing with the file).
#   bench/whisper-model-download/run.sh [build-dir]     (default: build/release)
# SIZE_MB (default 1024) and ROUNDS (default 3) override the defaults; the
# files live under ${BENCH_TMP:-/var/tmp} (a disk, not a RAM folder).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$root/bench/lib/hub_download.sh"
read_bench_settings "$@"
require_built fake-hub bench/bench_whisper_model_download
open_hub_workspace whisper-download

route="ggerganov/whisper.cpp/resolve/main/ggml-small.bin"
mkdir -p "$work/hub/$(dirname "$route")"
{ printf 'lmgg'; head -c $((size_mb * 1024 * 1024 - 4)) /dev/urandom; } > "$work/hub/$route"
cat "$work/hub/$route" > /dev/null  # into the page cache for both clients

start_fake_hub

curl_times=()
service_times=()
peaks=()
for round in $(seq "$rounds"); do
  sync
  start=$(now)
  curl -sf -o "$work/curl.bin" "$url/$route"
  sync "$work/curl.bin"
  end=$(now)
  [ "$(stat -c %s "$work/curl.bin")" = "$((size_mb * 1024 * 1024))" ] || { echo "curl: wrong size" >&2; exit 1; }
  curl_times+=("$(echo "$end - $start" | bc -l)")
  rm -f "$work/curl.bin"

  rm -rf "$work/models"
  sync
  line="$("$bin/bench/bench_whisper_model_download" "$url" "$work/models")"
  [ -f "$work/models/ggml-small.bin" ] || { echo "the service installed no model: $line" >&2; exit 1; }
  service_times+=("$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<< "$line")")
  before="$(sed -E 's/.*rss_before_kib=([0-9]+).*/\1/' <<< "$line")"
  peaks+=("$(sed -E 's/.*peak_kib=([0-9]+).*/\1/' <<< "$line")")
  rm -rf "$work/models"
  printf 'round %d: curl -o + sync %6.3f s, model service %6.3f s (RSS before %d KiB, peak %d KiB)\n' \
    "$round" "${curl_times[-1]}" "${service_times[-1]}" "$before" "${peaks[-1]}"
done

curl_s="$(median "${curl_times[@]}")"
other_s="$(median "${service_times[@]}")"
print_throughputs 'curl -o + sync:   ' 'model service:    ' 'service / curl:   '
printf 'service peak RSS:  %8d KiB  (median %d KiB)\n' "$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)" "$(median "${peaks[@]}")"
