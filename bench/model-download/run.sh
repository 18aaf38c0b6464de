#!/usr/bin/env bash
# The installer's model download against curl, in one run: `primvel` fetches
# a repository holding one large weights file (default 1 GiB) from fake-hub
# on loopback into a fresh hub cache, every byte hashed while it streams and
# checked against the listed SHA-256; the reference is `curl -o` of the same
# file followed by `sha256sum` of it. Step 1 of the installer finds every
# package installed (fake-apt), so the run times the download.
# Prints the throughput of both (median of the rounds) and their ratio; the
# goal is at least 90 % of curl's throughput. Fails when a digest is wrong.
#   bench/model-download/run.sh [build-dir]     (default: build/release)
# SIZE_MB (default 1024) and ROUNDS (default 3) override the defaults; the
# files live under ${BENCH_TMP:-/var/tmp} (a disk, not a RAM folder).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$root/bench/lib/hub_download.sh"
read_bench_settings "$@"
require_built primvel fake-hub fake-apt
open_hub_workspace model-download

repo="Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice"
commit="5555555555555555555555555555555555555555"
tree="$work/hub/models/$repo/commits/$commit"
mkdir -p "$tree"
printf '{"model_type": "qwen3_tts"}' > "$tree/config.json"
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$tree/model.safetensors"
mkdir -p "$work/hub/models/$repo/refs"
printf '%s' "$commit" > "$work/hub/models/$repo/refs/main"

start_fake_hub
file_url="$url/$repo/resolve/$commit/model.safetensors"

# Untimed: the listing makes fake-hub hash the file once (it keeps the
# digests), and the file is read into the page cache for both clients.
expected="$(curl -sf "$url/api/models/$repo/revision/main?blobs=true" |
  python3 -c 'import json,sys; print([s for s in json.load(sys.stdin)["siblings"] if "lfs" in s][0]["lfs"]["sha256"])')"
cat "$tree/model.safetensors" > /dev/null

# Step 1 finds every listed package installed.
mkdir -p "$work/tools" "$work/apt"
ln -s "$bin/fake-apt" "$work/tools/dpkg-query"
ln -s "$bin/fake-apt" "$work/tools/apt-get"
python3 - "$bin/models/requirements.txt" > "$work/apt/script.json" <<'PY'
import json, sys
names = [l.split("#", 1)[0].strip() for l in open(sys.argv[1])]
print(json.dumps({"installed": [n for n in names if n]}))
PY

curl_times=()
primvel_times=()
for round in $(seq "$rounds"); do
  sync
  start=$(now)
  curl -sf -o "$work/curl.bin" "$file_url"
  got="$(sha256sum "$work/curl.bin" | cut -d' ' -f1)"
  end=$(now)
  [ "$got" = "$expected" ] || { echo "curl: wrong digest $got" >&2; exit 1; }
  curl_times+=("$(echo "$end - $start" | bc -l)")
  rm -f "$work/curl.bin"

  rm -rf "$work/cache"
  sync
  start=$(now)
  PATH="$work/tools" FAKE_APT_DIR="$work/apt" HF_ENDPOINT="$url" HF_HUB_CACHE="$work/cache" \
    "$bin/primvel" > "$work/primvel.out" 2> "$work/primvel.err"
  end=$(now)
  grep -q "erfolgreich heruntergeladen" "$work/primvel.out" || { echo "primvel failed:" >&2; cat "$work/primvel.out" "$work/primvel.err" >&2; exit 1; }
  blob="$work/cache/models--Qwen--Qwen3-TTS-12Hz-1.7B-CustomVoice/blobs/$expected"
  [ -f "$blob" ] || { echo "primvel: no blob under the listed digest" >&2; exit 1; }
  primvel_times+=("$(echo "$end - $start" | bc -l)")
  rm -rf "$work/cache"
  printf 'round %d: curl -o + sha256sum %6.3f s, primvel %6.3f s\n' "$round" "${curl_times[-1]}" "${primvel_times[-1]}"
done

curl_s="$(median "${curl_times[@]}")"
other_s="$(median "${primvel_times[@]}")"
print_throughputs 'curl -o + sha256sum:' 'primvel (step 2):   ' 'primvel / curl:     '
