#!/usr/bin/env bash
# Runs a command under a virtual X display of its own. Xvfb picks a free display number
# itself (-displayfd), so runs started at the same time never race for one number as
# `xvfb-run -a` does. Usage: xvfb.sh WxHxD command [args...]
set -euo pipefail
screen="$1"
shift
dir="$(mktemp -d)"
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
# The number is written once the server accepts connections.
for _ in $(seq 1 300); do
  if [ -s "$dir/display" ]; then break; fi
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$dir/display" ]; then
  echo "Xvfb gave no display within 30 s" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$dir/display")"
unset WAYLAND_DISPLAY
rc=0
"$@" || rc=$?
exit "$rc"
