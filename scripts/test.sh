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
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  # A sealed network: the suite runs in a network namespace that holds only
  # loopback, so nothing a test sends leaves the machine and no test depends
  # on the machine's network. Tests that need more make namespaces of their own.
  echo "test: running ctest in a network namespace with loopback only"
  exec unshare --net -- sh -c 'ip link set lo up && exec ctest "$@"' ctest "${ctest_args[@]}"
fi
echo "test: not root: the suite runs on the machine's own network, and the tests labelled netns, which need root, fail"
exec ctest "${ctest_args[@]}"
