#!/usr/bin/env bash
# SIP signalling times of the bot's user agent and of baresip, both against
# the same sipp scenarios in the same run, all on loopback:
#  - REGISTER: a sipp registrar that challenges with 401 times each
#    registration from the first REGISTER to its 200 OK;
#  - INVITE: a sipp caller times INVITE to 200 OK (auto-answer on both sides).
# Usage: bench/sip-signalling/compare_baresip.sh [build dir] [calls] [registrations]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
calls="${2:-50}"
registrations="${3:-20}"
here="$root/bench/sip-signalling"
bench="$build/bin/bench/sip_signalling_bench"
[ -x "$bench" ] || { echo "missing $bench (cmake --build --preset release --target sip_signalling_bench)" >&2; exit 1; }
. "$root/bench/lib/loopback_peers.sh"
require_tools sipp baresip python3
open_workspace
# sipp's response-time log (whole milliseconds, one row per call) → mean, p50, p90, max.
summary() {
  python3 - "$1" "$2" << 'PY'
import csv, sys, statistics
label, path = sys.argv[1], sys.argv[2]
vals = []
with open(path) as f:
    for row in csv.reader(f, delimiter=';'):
        if len(row) >= 2 and row[1].strip().isdigit():
            vals.append(float(row[1]))
if not vals:
    print(f"{label}: no samples"); sys.exit(0)
vals.sort()
q = lambda p: vals[min(len(vals) - 1, int(p * len(vals)))]
print(f"{label}: n={len(vals)} mean={statistics.mean(vals):.2f} ms p50={q(0.5):.0f} ms p90={q(0.9):.0f} ms max={vals[-1]:.0f} ms")
PY
}
run_sipp() {  # $1: name, then sipp arguments; leaves $dir/$1_rtt.csv
  local name="$1"; shift
  mkdir -p "$dir/$name"
  (cd "$dir/$name" && exec sipp "$@" -trace_rtt -rtt_freq 1 -nostdin > sipp.log 2>&1) &
  pids+=($!)
}

# --- the bot
reg_port="$(free_udp_port)"; bot_port="$(free_udp_port)"
run_sipp bot_register -sf "$here/registrar_rtd.xml" -i 127.0.0.1 -p "$reg_port" -key user bench -key password bench-pw -key expires 300
sleep 0.3
"$bench" --registrar "$reg_port" --registers "$registrations" --sip-port "$bot_port" --seconds 3600 > "$dir/bot.log" 2>&1 &
bot_pid=$!; pids+=($bot_pid)
# Each fresh phone deregisters on stop and waits up to a second for that.
for _ in $(seq 1 600); do grep -q ready "$dir/bot.log" 2> /dev/null && break; sleep 0.1; done
grep -q ready "$dir/bot.log" || { echo "the bot did not get ready:" >&2; cat "$dir/bot.log" >&2; exit 1; }
mkdir -p "$dir/bot_invite"
(cd "$dir/bot_invite" && sipp "127.0.0.1:$bot_port" -sf "$here/invite_rtd.xml" -i 127.0.0.1 -p "$(free_udp_port)" \
  -mp "$(free_udp_port)" -s bot -m "$calls" -r 20 -trace_rtt -rtt_freq 1 -nostdin > sipp.log 2>&1) || true
kill "$bot_pid" 2> /dev/null || true

# --- baresip: one process per registration, then one that auto-answers
reg_port="$(free_udp_port)"
run_sipp baresip_register -sf "$here/registrar_rtd.xml" -i 127.0.0.1 -p "$reg_port" -key user bench -key password bench-pw -key expires 300
sleep 0.3
bare_port="$(free_udp_port)"
make_config() {  # $1: config dir, $2: SIP port
  mkdir -p "$1"
  cat > "$1/config" << CONF
poll_method     epoll
sip_listen      127.0.0.1:$2
net_interface   127.0.0.1
audio_source    ausine,440
audio_player    aufile,/dev/null
ausrc_srate     48000
ausrc_channels  2
module_path     /usr/lib/baresip/modules
module          g722.so
module          g711.so
module          ausine.so
module          aufile.so
module          account.so
module          menu.so
CONF
  echo "<sip:bench@127.0.0.1:$reg_port>;auth_pass=bench-pw;regint=300;answermode=auto" > "$1/accounts"
}
for i in $(seq 1 "$registrations"); do
  make_config "$dir/bare$i" 0
  baresip -f "$dir/bare$i" -n 127.0.0.1 > "$dir/bare$i/log" 2>&1 &
  p=$!
  for _ in $(seq 1 50); do grep -q "200 OK" "$dir/bare$i/log" 2> /dev/null && break; sleep 0.05; done
  kill -9 "$p" 2> /dev/null || true
  wait "$p" 2> /dev/null || true
done
make_config "$dir/bare" "$bare_port"
baresip -f "$dir/bare" -n 127.0.0.1 > "$dir/bare/log" 2>&1 &
pids+=($!)
sleep 1
mkdir -p "$dir/baresip_invite"
(cd "$dir/baresip_invite" && sipp "127.0.0.1:$bare_port" -sf "$here/invite_rtd.xml" -i 127.0.0.1 -p "$(free_udp_port)" \
  -mp "$(free_udp_port)" -s bench -m "$calls" -r 20 -trace_rtt -rtt_freq 1 -nostdin > sipp.log 2>&1) ||
  { echo "sipp against baresip failed:" >&2; tail -5 "$dir/baresip_invite/sipp.log" >&2; tail -5 "$dir/bare/log" >&2; }

grep "start()" "$dir/bot.log" || true
summary "REGISTER (401 + digest) bot    " "$(ls "$dir"/bot_register/*_rtt.csv)"
summary "REGISTER (401 + digest) baresip" "$(ls "$dir"/baresip_register/*_rtt.csv)"
summary "INVITE -> 200 OK        bot    " "$(ls "$dir"/bot_invite/*_rtt.csv)"
summary "INVITE -> 200 OK        baresip" "$(ls "$dir"/baresip_invite/*_rtt.csv)"
