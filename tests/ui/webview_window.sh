#!/usr/bin/env bash
# Starts the program under a virtual X display and checks that the desktop window
# "Brannock" is shown at 1180 x 760 and that the program ends on SIGTERM.
set -euo pipefail
bin="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run" BRANNOCK_PLATFORM=sim
unset BRANNOCK_FRONTEND
"$bin" >"$home/out.txt" 2>"$home/err.txt" &
pid=$!
found=""
for _ in $(seq 1 60); do
  id=$(xwininfo -root -tree 2>/dev/null | grep '"Brannock": ("brannock" "Brannock")  1180x760' | awk '{print $1}' | head -1 || true)
  if [ -n "$id" ] && xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then found=yes; break; fi
  sleep 0.5
done
kill -TERM "$pid" 2>/dev/null || true
rc=0
wait "$pid" || rc=$?
if [ -z "$found" ]; then
  echo "the desktop window did not appear"; cat "$home/err.txt"; exit 1
fi
echo "the desktop window appeared"
# The web view's own threads must not let SIGTERM kill the program: it ends through its
# shutdown with code 0.
if [ "$rc" != 0 ]; then
  echo "the program ended with status $rc on SIGTERM"; cat "$home/err.txt"; exit 1
fi
