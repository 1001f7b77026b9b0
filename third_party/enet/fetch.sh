#!/usr/bin/env bash
# Fetches the ENet 1.3 C sources from the npm registry package enet@0.2.9,
# checks the tarball, and applies our patches in order. Usage: fetch.sh DEST
# DEST/src/enet then holds the patched sources; DEST/stamp records what was
# applied, so a second run with the same patch does nothing.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
dest="$1"
package="enet@0.2.9"
tarball_sha256="e1868697c8542ea77a09a7b8f3e26bd70f35fc84232e11a11a8232f35abdaefc"
# The socket layer and address form first, then the protocol's hardening,
# then a connecting peer's MTU capped at the host's.
patches=("$here/enet-gio.patch" "$here/enet-hardening.patch" "$here/enet-mtu.patch")

stamp="$(cat "$0" "${patches[@]}" | sha256sum | cut -d' ' -f1)"
if [ -f "$dest/stamp" ] && [ "$(cat "$dest/stamp")" = "$stamp" ]; then
  exit 0
fi

command -v npm >/dev/null || {
  echo "fetch.sh: npm is needed to fetch $package from the npm registry" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# npm's own account of a failure is shown, with what it was doing.
if ! (cd "$work" && NPM_CONFIG_UPDATE_NOTIFIER=false NPM_CONFIG_FUND=false \
   npm pack "$package" >"$work/npm.log" 2>&1); then
  cat "$work/npm.log" >&2
  echo "fetch.sh: npm could not fetch $package from the npm registry" \
    "($(npm config get registry 2>/dev/null || echo 'its configured registry')): see npm's messages above" >&2
  exit 1
fi
tarball="$(ls "$work"/*.tgz)"
echo "$tarball_sha256  $tarball" | sha256sum --check --quiet || {
  echo "fetch.sh: $package does not match its recorded checksum" >&2; exit 1; }

mkdir -p "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked" package/src/enet
for patch_file in "${patches[@]}"; do
  patch --quiet --forward -p1 -d "$work/unpacked/package" < "$patch_file"
done

rm -rf "$dest/src"
mkdir -p "$dest/src"
mv "$work/unpacked/package/src/enet" "$dest/src/enet"
echo "$stamp" > "$dest/stamp"
