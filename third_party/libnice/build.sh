#!/usr/bin/env bash
# Builds the patched libnice sources static with meson and installs them
# into BUILD/install. Usage: build.sh SRC BUILD [meson options...]
#
# libnice's STUN code exports plain stun_* names that sofia-sip exports too
# (stun_message_length among them); linked into one program, libnice's
# connectivity checks would call sofia-sip's copies. The installed archive
# therefore has every stun_* symbol it defines renamed to tolva_nice_stun_*,
# references inside the archive included.
set -euo pipefail

src="$1"
build="$2"
shift 2

rm -rf "$build"
mkdir -p "$build"
meson setup "$build/meson" "$src" --prefix "$build/install" --libdir lib \
  --buildtype=debugoptimized -Ddefault_library=static \
  -Dgupnp=enabled -Dcrypto-library=gnutls \
  -Dignored-network-interface-prefix=[] \
  -Dtests=disabled -Dexamples=disabled -Dgstreamer=disabled \
  -Dintrospection=disabled -Dgtk_doc=disabled "$@" >"$build/setup.log" ||
  { cat "$build/setup.log" >&2; exit 1; }
ninja -C "$build/meson" >"$build/build.log" ||
  { cat "$build/build.log" >&2; exit 1; }
meson install -C "$build/meson" --quiet >/dev/null

lib="$build/install/lib/libnice.a"
nm -g --defined-only "$lib" 2>/dev/null |
  awk 'NF == 3 && $3 ~ /^stun_/ { print $3 " tolva_nice_" $3 }' |
  sort -u >"$build/stun-renames.txt"
objcopy --redefine-syms="$build/stun-renames.txt" "$lib" "$build/libnice-tolva.a"
