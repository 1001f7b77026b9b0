#!/usr/bin/env bash
# Runs a command (ctest, as scripts/test.sh does) sealed from the machine it
# runs on. Needs root. The command gets namespaces of its own:
# - network, holding only loopback: nothing a test sends leaves the machine,
#   and checkouts testing at the same time share no ports;
# - PID: no test can end, hide or signal a process the suite did not start
#   (secure mode ends a user's browsers wherever they run). Tests that drive
#   such a lock-down check TOLVA_SEALED_PIDNS, the namespace made here;
# - mount, with a /tmp and a /run/netns of its own: the suite's X servers
#   share no socket or lock with the machine's (an Xvfb takes a lock whose
#   pid it cannot see for a stale one), the message sockets named by pid
#   (/tmp/tolva-messages-<uid>, or under XDG_RUNTIME_DIR) meet no process of
#   the machine, and two suites give no namespace the same name. A checkout
#   or build folder under /tmp stays reachable.
# Example, in build/: ../tests/sealed.sh ctest -R secure_mode
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "sealed: needs root (namespaces of its own)" >&2
  exit 2
fi
if [ "${1:-}" != --inside ]; then
  exec unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc \
    -- "$0" --inside "$@"
fi
shift

# The folders under /tmp that the run needs, held open while /tmp is
# replaced and bound back at their places.
keep=()
for dir in "$PWD" "$(cd "$(dirname "$0")/.." && pwd)"; do
  case "$dir/" in
    /tmp/*) exec {fd}<"$dir"; keep+=("$fd:$dir") ;;
  esac
done
mount -t tmpfs -o mode=1777 tolva-suite-tmp /tmp
for entry in "${keep[@]}"; do
  mkdir -p "${entry#*:}"
  mount --no-canonicalize --bind "/proc/self/fd/${entry%%:*}" "${entry#*:}"
done
cd "$PWD"
mkdir -p /run/netns
mount -t tmpfs -o mode=0755 tolva-suite-netns /run/netns
export XDG_RUNTIME_DIR="/tmp/runtime-$(id -u)"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
ip link set lo up
TOLVA_SEALED_PIDNS=$(readlink /proc/self/ns/pid)
export TOLVA_SEALED_PIDNS
# Not exec'd: this shell is the namespace's first process, which takes in
# and reaps every process whose parent ended; when it ends, what is left of
# the suite ends with it.
"$@"
