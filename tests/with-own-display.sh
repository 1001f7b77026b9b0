#!/usr/bin/env bash
# Runs a test on an X server of its own: a private Xvfb that ends with the
# test, whatever DISPLAY says, so that no test draws on, hides windows of or
# moves the pointer of a display it did not start.
#
# As root the test gets its own /tmp/.X11-unix (a mount namespace of its
# own). The suite runs in a network namespace of its own, where the abstract
# sockets of the machine's X servers cannot be seen: an Xvfb there would take
# a display number the machine uses, replace that server's socket file in a
# shared /tmp/.X11-unix and remove it when it ends. Without root the test
# runs on the machine's network, where Xvfb sees every server's abstract
# socket and takes a free number.
set -euo pipefail
if [ "${1:-}" != --own-sockets ] && [ "$(id -u)" -eq 0 ]; then
  exec unshare --mount --propagation private -- "$0" --own-sockets "$@"
fi
if [ "${1:-}" = --own-sockets ]; then
  shift
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tolva-x11 /tmp/.X11-unix
fi
# Without DISPLAY the run command's wrapper starts a private Xvfb that ends
# with the test.
unset DISPLAY WAYLAND_DISPLAY
exec "$(dirname "$0")/../scripts/with-display.sh" "$@"
