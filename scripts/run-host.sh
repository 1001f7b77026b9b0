#!/usr/bin/env bash
# Sets up, builds and runs the test host with the module until interrupted
# (Ctrl+C: the host stops, then the display started for it, if any). Players
# connect on UDP and TCP 47990 unless `[network] disable_local_server=1` in
# the module's config.ini. Extra arguments go to the host (see
# build/bin/64bit/tolva-host --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
top=$(pwd)
# The module looks for ../../data relative to its working folder.
mkdir -p build/data
cp -r data/. build/data/
cd build/bin/64bit
exec "$top/scripts/with-display.sh" ./tolva-host \
  --module "$top/build/obs-plugins/win-tolva.so" \
  --module-data "$top/build/obs-plugins/win-tolva-data" \
  --config-dir "${TOLVA_CONFIG_DIR:-$HOME/.config/tolva-host/plugin_config}" "$@"
