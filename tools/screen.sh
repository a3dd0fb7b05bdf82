#!/usr/bin/env bash
# Runs a command with a private X server (Xvfb) as its display, so that the
# tests of real dialogs run on a machine without a screen; stops the server
# afterwards whatever the command's status.
# Usage: tools/screen.sh COMMAND [ARGS...]
set -euo pipefail
command -v Xvfb > /dev/null || { echo "screen.sh: Xvfb is not installed (package xvfb)" >&2; exit 2; }
# A display number nobody uses.
number=90
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
    number=$((number + 1))
done
Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp > /dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2> /dev/null; wait "$xvfb" 2> /dev/null || true' EXIT
for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$number" ] && break
    kill -0 "$xvfb" 2> /dev/null || { echo "screen.sh: Xvfb did not start" >&2; exit 2; }
    sleep 0.1
done
export DISPLAY=":$number"
# The dialog tests look at the widgets' accessible objects in process; no
# accessibility bus is needed.
export NO_AT_BRIDGE=1
# Tests that need a display fail rather than skip.
export KEYSTEAD_REQUIRE_DISPLAY=1
status=0
"$@" || status=$?
exit "$status"
