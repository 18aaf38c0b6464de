#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts Orvane.
# Without a display the app runs under a virtual X server (xvfb-run) and this
# command stays in the foreground until interrupted (Ctrl+C).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
app="$root/build/release/bin/orvane"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Kein Bildschirm gefunden: Orvane läuft unter Xvfb (xvfb-run -a) und bleibt im Vordergrund, bis es mit Strg+C beendet wird."
  exec xvfb-run -a -s "-screen 0 1400x900x24" "$app" "$@"
fi
exec "$app" "$@"
