#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by test.sh and the program figures bench: starts a private headless Wayland compositor
# (weston, drawing with pixman into memory) for this run only, and stops exactly that one by its
# process id. Its runtime folder is its own; the caller's XDG_RUNTIME_DIR is left as it was.

WestonPid=""
WestonRuntime=""  # the compositor's runtime folder (its socket is in it), removed when it stops
WestonSocket=""   # the socket's name: WAYLAND_DISPLAY for its clients

# StartWeston: starts the compositor with no configuration file, no idle blanking, and the
# screenshot interface open to clients (--debug), on a 1024 × 768 output.
StartWeston() {
  WestonRuntime=$(mktemp -d /tmp/lumigrid-weston-XXXXXX)
  chmod 700 "$WestonRuntime"
  WestonSocket=lumigrid-wayland-$$
  XDG_RUNTIME_DIR=$WestonRuntime weston --backend=headless-backend.so --use-pixman \
    --width=1024 --height=768 --socket="$WestonSocket" --idle-time=0 --no-config --debug \
    >"$WestonRuntime/weston.log" 2>&1 &
  WestonPid=$!
  for _ in $(seq 600); do
    [ -S "$WestonRuntime/$WestonSocket" ] && return 0
    sleep 0.1
  done
  echo "weston did not start:" >&2
  cat "$WestonRuntime/weston.log" >&2
  return 1
}

# StopWeston: stops the compositor this run started, by process id, and removes its folder.
StopWeston() {
  if [ -n "$WestonPid" ]; then
    kill "$WestonPid" 2>/dev/null || true
    wait "$WestonPid" 2>/dev/null || true
    WestonPid=""
  fi
  if [ -n "$WestonRuntime" ]; then
    rm -rf "$WestonRuntime"
    WestonRuntime=""
  fi
}
