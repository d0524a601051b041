#!/usr/bin/env bash
# usage: install_test.sh BUILD_DIR WORK_DIR CONSUMER_SOURCE "EXTRA_FLAGS" CC
set -euo pipefail
build="$1" work="$2" consumer="$3" flags="$4" cc="$5"
rm -rf "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(dirname "$(find "$prefix" -name 'libLumivex.so' | head -n 1)")"

# find_package(Lumivex)
cmake -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake/consumer" "$prefix"

# pkg-config --cflags --libs lumivex
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/pkgconfig_consumer" "$consumer/consumer.c" $(pkg-config --cflags --libs lumivex)
LD_LIBRARY_PATH="$libdir" "$work/pkgconfig_consumer" "$prefix"
