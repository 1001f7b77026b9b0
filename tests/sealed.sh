#!/usr/bin/env bash
# Runs a command (ctest, as scripts/test.sh does) sealed from the machine it
# runs on. Needs root. The command gets namespaces of its own:
# - network, holding only loopback: nothing a test sends leaves the machine,
#   and checkouts testing at the same time share no ports;
# - PID: no test can end, hide or signal a process the suite did not start
#   (secure mode ends a user's browsers wherever they run). Tests that drive
#   such a lock-down check TOLVA_SEALED_PIDNS, the namespace made here;
# - IPC: the System V shared memory the suite's X servers and their clients
#   share (MIT-SHM, the screen capture's) is the suite's alone;
# - mount, with a /tmp, /var/tmp, /dev/shm and /run/netns of its own: the
#   suite's X servers share no socket or lock with the machine's (an Xvfb
#   takes a lock whose pid it cannot see for a stale one), the message
#   sockets named by pid (/tmp/tolva-messages-<uid>, or under
#   XDG_RUNTIME_DIR) meet no process of the machine, two suites give no
#   namespace the same name, and POSIX shared memory stays in the suite. A
#   checkout or build folder under /tmp or /var/tmp stays reachable. The
#   machine's system bus socket is hidden (/run/dbus is an empty folder), so
#   no test reaches it even by its path, and HOME (with the XDG folders
#   under it) is a folder of the run's /tmp: no test reads or writes the
#   user's settings.
# tests/unit/seal_test.cpp checks these doors from inside against the
# machine's places (TOLVA_MACHINE_PLACES: path=device:inode before sealing,
# HOME for the user's home) and IPC namespace (TOLVA_MACHINE_IPCNS).
# Example, in build/: ../tests/sealed.sh ctest -R secure_mode
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "sealed: needs root (namespaces of its own)" >&2
  exit 2
fi
if [ "${1:-}" != --inside ]; then
  TOLVA_MACHINE_PLACES=""
  for place in /tmp /var/tmp /dev/shm /run/dbus HOME; do
    path=$place
    [ "$place" != HOME ] || path=${HOME:-/root}
    if ident=$(stat -L -c '%d:%i' "$path" 2>/dev/null); then
      TOLVA_MACHINE_PLACES+="$place=$ident "
    fi
  done
  TOLVA_MACHINE_IPCNS=$(readlink /proc/self/ns/ipc)
  export TOLVA_MACHINE_PLACES TOLVA_MACHINE_IPCNS
  exec unshare --net --ipc --mount --propagation private --pid --fork --kill-child --mount-proc \
    -- "$0" --inside "$@"
fi
shift

# The folders under a replaced place that the run needs, held open while it
# is replaced and bound back at their places.
keep=()
for dir in "$PWD" "$(cd "$(dirname "$0")/.." && pwd)"; do
  case "$dir/" in
    /tmp/* | /var/tmp/* | /dev/shm/*) exec {fd}<"$dir"; keep+=("$fd:$dir") ;;
  esac
done
mount -t tmpfs -o mode=1777 tolva-suite-tmp /tmp
mount -t tmpfs -o mode=1777 tolva-suite-var-tmp /var/tmp
mount -t tmpfs -o mode=1777,nosuid,nodev tolva-suite-shm /dev/shm
for entry in "${keep[@]}"; do
  mkdir -p "${entry#*:}"
  mount --no-canonicalize --bind "/proc/self/fd/${entry%%:*}" "${entry#*:}"
done
cd "$PWD"
mkdir -p /run/netns
mount -t tmpfs -o mode=0755 tolva-suite-netns /run/netns
if [ -d /run/dbus ]; then
  mount -t tmpfs -o ro,mode=0755,size=4k tolva-suite-no-dbus /run/dbus
fi
export HOME="/tmp/home-$(id -u)"
mkdir -m 0700 "$HOME"
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME
export XDG_RUNTIME_DIR="/tmp/runtime-$(id -u)"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
ip link set lo up
TOLVA_SEALED_PIDNS=$(readlink /proc/self/ns/pid)
export TOLVA_SEALED_PIDNS
# Not exec'd: this shell is the namespace's first process, which takes in
# and reaps every process whose parent ended; when it ends, what is left of
# the suite ends with it.
"$@"
