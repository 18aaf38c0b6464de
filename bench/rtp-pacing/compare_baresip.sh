#!/usr/bin/env bash
# Transmit pacing of 1, 8 and 32 media sessions, then of baresip sending G.722
# to a sipp answerer, on the same machine in the same run, every stream on
# loopback and captured with kernel receive timestamps.
# Usage: bench/rtp-pacing/compare_baresip.sh [build dir] [seconds]   (defaults build/release, 10)
# baresip's CPU figure is the whole process (SIP, tone source, resampler, codec).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
seconds="${2:-10}"
bench="$build/bin/bench/rtp_pacing_bench"
[ -x "$bench" ] || { echo "missing $bench (cmake --build --preset release --target rtp_pacing_bench)" >&2; exit 1; }
. "$root/bench/lib/loopback_peers.sh"
require_tools sipp baresip python3
open_workspace
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

"$bench" --seconds "$seconds"

sip_port="$(free_udp_port)"
rtp_port="$(free_udp_port)"
cat > "$dir/config" << CONF
poll_method     epoll
sip_listen      127.0.0.1:0
audio_source    ausine,440
audio_player    aufile,/dev/null
ausrc_srate     48000
ausrc_channels  2
module_path     /usr/lib/baresip/modules
module          g722.so
module          ausine.so
module          aufile.so
module          account.so
module          menu.so
CONF
echo "<sip:bench@127.0.0.1>;regint=0;audio_codecs=G722" > "$dir/accounts"

"$bench" --capture "$rtp_port" --seconds "$((seconds + 2))" --label "baresip" > "$dir/capture.txt" &
pids+=($!)
capture_pid=$!
sipp -sf "$root/bench/rtp-pacing/sipp_g722_answer.xml" -i 127.0.0.1 -p "$sip_port" -key rtp_port "$rtp_port" \
  -m 1 -nostdin > "$dir/sipp.log" 2>&1 &
pids+=($!)
sleep 0.5
baresip -f "$dir" -e "/dial sip:answer@127.0.0.1:$sip_port" -t "$((seconds + 2))" > "$dir/baresip.log" 2>&1 &
baresip_pid=$!
pids+=($baresip_pid)
sleep 1
ticks0="$(cpu_ticks "$baresip_pid")"
sleep "$seconds"
ticks1="$(cpu_ticks "$baresip_pid")"
wait "$capture_pid" || true
# baresip hangs up by itself (-t), and sipp ends with the answered BYE.
for _ in $(seq 1 50); do kill -0 "$baresip_pid" 2> /dev/null || break; sleep 0.1; done
hz="$(getconf CLK_TCK)"
line="$(cat "$dir/capture.txt")"
cpu="$(echo "100 * ($ticks1 - $ticks0) / $hz / $seconds" | bc -l)"
printf '%s  cpu/process %.3f %%\n' "$line" "$cpu"
grep -q "Call established" "$dir/baresip.log" || { echo "baresip did not establish the call:" >&2; tail -20 "$dir/baresip.log" >&2; exit 1; }
