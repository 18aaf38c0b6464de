# Shared by the benchmarks that time a model download from fake-hub on
# loopback against `curl -o` of the same file. Source it after setting `root`,
# then call `read_bench_settings "$@"`, `require_built PROGRAM…`,
# `open_hub_workspace NAME`, fill "$work/hub" and call `start_fake_hub`.

# Sets `build` (the script's argument, default build/release), `bin`,
# `size_mb` (SIZE_MB, default 1024) and `rounds` (ROUNDS, default 3).
read_bench_settings() {
  build="${1:-$root/build/release}"
  bin="$build/bin"
  size_mb="${SIZE_MB:-1024}"
  rounds="${ROUNDS:-3}"
}

# Stops the script when a program is not built or curl is missing.
require_built() {
  for p in "$@"; do
    [ -x "$bin/$p" ] || { echo "missing $bin/$p (cmake --build --preset release --target ${p##*/})" >&2; exit 1; }
  done
  command -v curl >/dev/null || { echo "curl is missing" >&2; exit 1; }
}

# Sets `work`, a fresh folder under ${BENCH_TMP:-/var/tmp} (a disk, not a RAM
# folder); at exit fake-hub is ended and the folder goes.
open_hub_workspace() {
  work="$(mktemp -d "${BENCH_TMP:-/var/tmp}/orvane-$1-XXXXXX")"
  hub_pid=""
  trap close_hub_workspace EXIT
}
close_hub_workspace() {
  if [ -n "$hub_pid" ]; then kill "$hub_pid" 2>/dev/null || true; wait "$hub_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

# Serves "$work/hub" on a free loopback port; sets `url`.
start_fake_hub() {
  "$bin/fake-hub" --root "$work/hub" --host 127.0.0.1 --port 0 --port-file "$work/port" > "$work/hub.log" 2>&1 &
  hub_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  [ -s "$work/port" ] || { echo "fake-hub did not start: $(cat "$work/hub.log")" >&2; exit 1; }
  url="http://127.0.0.1:$(cat "$work/port")"
}

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# Prints the file line, both throughputs (from median seconds `curl_s` and
# `other_s`) and their ratio against the goal of 90 %. $1/$2: the two labels,
# $3: the ratio's label, all padded to one width.
print_throughputs() {
  local curl_mbs other_mbs ratio
  curl_mbs="$(echo "$size_mb / $curl_s" | bc -l)"
  other_mbs="$(echo "$size_mb / $other_s" | bc -l)"
  ratio="$(echo "$other_mbs / $curl_mbs * 100" | bc -l)"
  printf 'file: %d MiB from %s, %d rounds (median)\n' "$size_mb" "$url" "$rounds"
  printf '%s %8.1f MiB/s\n' "$1" "$curl_mbs"
  printf '%s %8.1f MiB/s\n' "$2" "$other_mbs"
  printf '%s %8.1f %%   (goal: at least 90 %%)\n' "$3" "$ratio"
}
