#!/usr/bin/env bash
# Runs a command with an X display: the current one when DISPLAY is set,
# otherwise a private Xvfb that ends after the command.
#
# The private Xvfb admits only clients holding its cookie: a random one in an
# owner-only file (XAUTHORITY, in a folder of our own removed at the end) that
# the command and what it starts inherit. It runs in a session of its own, so
# a terminal's Ctrl+C, sent to the whole foreground process group, reaches the
# command alone: the command stops with its display still there, and the
# display is ended after it.
set -euo pipefail
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
# The cookie's files are the user's alone; the command keeps the user's umask.
user_umask=$(umask)
umask 077
authdir=$(mktemp -d "${TMPDIR:-/tmp}/with-display.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$authdir"
}
trap cleanup EXIT
# A signal meant for the script alone waits for the command (the shell runs
# this trap once the command has returned), then ends the display.
trap 'exit 143' TERM
trap 'exit 129' HUP

cookie=$(mcookie)
# The server accepts every cookie its file lists, whatever display the entry
# names; clients look theirs up by display number, known once Xvfb runs.
touch "$authdir/server" "$authdir/Xauthority"
xauth -q -f "$authdir/server" add :0 MIT-MAGIC-COOKIE-1 "$cookie"

fifo="$authdir/displayfd"
mkfifo "$fifo"
exec 3<>"$fifo"
rm -f "$fifo"
umask "$user_umask"
# Without job control a background job stays in our process group; setsid
# then makes Xvfb a session (and group) of its own in this same process.
setsid Xvfb -displayfd 3 -auth "$authdir/server" -screen 0 1280x720x24 \
  -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 30 num <&3 || { echo "with-display: Xvfb did not start" >&2; exit 1; }
exec 3>&-
export XAUTHORITY="$authdir/Xauthority"
(umask 077 && xauth -q -f "$XAUTHORITY" add ":$num" MIT-MAGIC-COOKIE-1 "$cookie")
export DISPLAY=":$num"
set +e
"$@"
exit $?
