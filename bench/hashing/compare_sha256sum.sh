#!/usr/bin/env bash
# Hashing throughput of the registry against sha256sum on the same 1 GB file.
# Usage: bench/hashing/compare_sha256sum.sh [build dir]   (default build/release)
# The file is written to a fresh folder under ${BENCH_TMP:-/var/tmp} (a disk,
# not a RAM folder) and removed afterwards.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
bench="$build/bin/bench/hashing_bench"
[ -x "$bench" ] || { echo "missing $bench (cmake --build --preset release --target hashing_bench)" >&2; exit 1; }

dir="$(mktemp -d "${BENCH_TMP:-/var/tmp}/orvane-hash-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
file="$dir/scan-1g.bin"
size_mb=1024
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$file"
sync

# Both read the file warm from the page cache after one untimed pass.
sha256sum "$file" > /dev/null

start=$(date +%s.%N)
for _ in 1 2 3; do sha256sum "$file" > /dev/null; done
end=$(date +%s.%N)
tool_mbs=$(echo "$size_mb * 3 / ($end - $start)" | bc -l)

ours_bps=$(ORVANE_HASH_FILE="$file" "$bench" --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["bytes_per_second"])')
ours_mbs=$(echo "$ours_bps / 1048576" | bc -l)

printf 'file: %s (%d MB)\n' "$file" "$size_mb"
printf 'sha256OfFile: %8.1f MB/s\n' "$ours_mbs"
printf 'sha256sum:    %8.1f MB/s\n' "$tool_mbs"
