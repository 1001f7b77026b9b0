#!/usr/bin/env bash
# Builds a libFuzzer target with clang: the given module sources instrumented,
# the rest of the module from the archive of its objects.
# build-fuzzer.sh OUTPUT ARCHIVE PLATFORM_LIB ENET_LIB INCLUDE_DIR... -- SOURCE...
set -euo pipefail
out=$1 archive=$2 platform=$3 enet=$4
shift 4
includes=()
while [ "$1" != "--" ]; do includes+=("-I$1"); shift; done
shift
flags=$(pkg-config --cflags libobs glib-2.0 gobject-2.0 gio-2.0 libavcodec libavformat libavutil)
libs=$(pkg-config --libs libobs glib-2.0 gobject-2.0 gio-2.0 libavcodec libavformat libavutil x11 xtst xcb)
exec clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address "${includes[@]}" $flags "$@" \
  -Wl,--start-group "$archive" "$enet" "$platform" -Wl,--end-group $libs -lpthread -o "$out"
