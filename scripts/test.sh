#!/usr/bin/env bash
# Sets up, builds and runs every test (all labels). Extra arguments go to ctest,
# e.g. scripts/test.sh -L unit
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Everything the build took from the system must come from the package lists,
# or a fresh machine would fail where this one passed.
scripts/check-packages.py build
cd build
# No test may reach the machine's D-Bus system bus (logind would reboot it):
# the address names a socket where nothing listens.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$PWD/no-system-bus"
ctest_args=(--output-on-failure --timeout 600 "$@")
if [ "$(id -u)" -eq 0 ] && unshare --net --ipc --mount --pid --fork true 2>/dev/null; then
  # Sealed (tests/sealed.sh): network, PID, IPC and mount namespaces of its
  # own. Nothing a test sends leaves the machine, no test can end or signal a
  # process of the machine, the suite's X servers share no socket, lock or
  # shared memory with the machine's, and no test reaches the system bus or
  # the user's HOME. Tests that need more make namespaces of their own.
  echo "test: running ctest sealed: loopback only, its own processes, IPC, /tmp and HOME"
  exec ../tests/sealed.sh ctest "${ctest_args[@]}"
fi
echo "test: not root: the suite runs on the machine's own network, the tests labelled netns, which need root, fail, and the cases whose lock-down would act on the user's processes are skipped"
exec ctest "${ctest_args[@]}"
