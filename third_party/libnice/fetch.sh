#!/usr/bin/env bash
# Fetches the Debian source of libnice 0.1.21 (bookworm main) and applies our
# patches in the order of patches/series. Usage: fetch.sh DEST
# DEST/src then holds the patched sources and DEST/version the Debian version
# they came from; DEST/stamp records what was applied, so a second run with
# the same script and patches does nothing.
#
# apt-get source checks the .dsc against the signed Sources index and
# dpkg-source checks every file of the package against the .dsc; we pin the
# Debian version and the .dsc's own checksum on top of that.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
dest="$1"
version="0.1.21-1"
dsc_sha256="b6e6908b2a6d482176e9522653b2240e768c0d46207ff596bc6e98cf0f14b591"
series="$here/patches/series"

stamp="$( (cat "$0" "$series"; sed 's/#.*//' "$series" | while read -r p; do
  if [ -n "$p" ]; then cat "$here/patches/$p"; fi; done) | sha256sum | cut -d' ' -f1)"
if [ -f "$dest/stamp" ] && [ "$(cat "$dest/stamp")" = "$stamp" ]; then
  exit 0
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# A deb-src entry for bookworm main, added once.
if ! apt-cache showsrc "libnice=$version" 2>/dev/null | grep -q "^Package: libnice"; then
  list=/etc/apt/sources.list.d/tolva-deb-src.sources
  if [ ! -f "$list" ]; then
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" \
      "Suites: bookworm" "Components: main" \
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
      as_root tee "$list" >/dev/null
  fi
  for attempt in 1 2 3 4 5; do
    as_root apt-get update -qq && break
    echo "fetch.sh: apt-get update failed (dpkg/apt lock?), retrying" >&2
    sleep 10
  done
fi
fetch_failed() {
  echo "fetch.sh: apt could not fetch the Debian source of libnice $version through" \
    "its source lists (deb-src of bookworm main): see apt's messages above" >&2
  exit 1
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# apt downloads as its own user where it has one.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
(cd "$work" && apt-get source --download-only -qq "libnice=$version" >/dev/null) || fetch_failed
dsc="$work/libnice_${version}.dsc"
echo "$dsc_sha256  $dsc" | sha256sum --check --quiet || {
  echo "fetch.sh: libnice_${version}.dsc does not match its recorded checksum" >&2; exit 1; }
# The .dsc signature needs debian-keyring, which we do not require; the
# checksums above and apt's signed index carry the trust.
dpkg-source --no-copy -x "$dsc" "$work/libnice" >"$work/dpkg-source.log" 2>&1 || {
  cat "$work/dpkg-source.log" >&2; exit 1; }

sed 's/#.*//' "$series" | while read -r p; do
  [ -z "$p" ] && continue
  patch --quiet --forward -p1 -d "$work/libnice" < "$here/patches/$p"
done

rm -rf "$dest/src"
mkdir -p "$dest"
mv "$work/libnice" "$dest/src"
echo "$version" > "$dest/version"
echo "$stamp" > "$dest/stamp"
