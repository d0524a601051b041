#!/usr/bin/env bash
# usage: install_test.sh BUILD_DIR WORK_DIR CONSUMER_SOURCE "EXTRA_FLAGS" CC SOURCE_DIR DATADIR
#
# Installs to a fresh prefix and uses it as a host would: every file the library
# reads at run time lies under <prefix>/<datadir>/lumivex; the package, the
# pkg-config file and the library agree on one version; find_package(Lumivex 2.14)
# and pkg-config both build hosts; the README's minimal host completes a capture
# while the source tree's resource folder is hidden (the build tree has none of its
# own), and again built and run by the README's own pkg-config and logging lines,
# and stops with "No workflows available" when the installed catalogue is
# missing, though the source tree's is there. Moved elsewhere, the prefix still
# serves a capture; without its frame module the camera is refused with the reason,
# the build tree's module notwithstanding.
#
# Every step that fails says why on standard error (a command whose failure is
# checked is followed by `|| fail`, and what a failed step printed is shown with
# `show`, which never fails itself: under `set -e` a bare `grep -v` that printed
# nothing would end the script before its reason).
set -euo pipefail
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
# Shows a file of a failed step on standard error, without the loader's LD_DEBUG
# lines (numbered "  1234:"), its first 200 lines cut at 400 characters (a
# package is one long line); succeeds whatever the file holds.
show() {
  echo "--- $1:" >&2
  { grep -v '^ *[0-9]*:' "$1" | cut -c 1-400 | head -n 200 >&2; } || true
}
build="$1" work="$2" consumer="$3" flags="$4" cc="$5" source="$6" datadir="$7"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { show "$work/install.log"; fail "cmake --install $build failed"; }
lib="$(find "$prefix" -name 'libLumivex.so' | head -n 1)"
[ -n "$lib" ] || fail "no libLumivex.so installed under $prefix"
libdir="$(dirname "$lib")"
data="$prefix/$datadir/lumivex"
resources="$source/src/Lumivex/resources"

# The framework's resources, installed unchanged.
for file in "$resources"/*; do
  cmp -s "$file" "$data/$(basename "$file")" || fail "$(basename "$file") is not installed in $data"
done

# One version: pkg-config, the soname's major number, the CMake package (checked
# by the consumer against lumivex_get_version()).
export PKG_CONFIG_PATH="$libdir/pkgconfig"
version="$(pkg-config --modversion lumivex)" || fail "pkg-config finds no lumivex in $PKG_CONFIG_PATH"
soname="$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')" || fail "readelf cannot read $lib"
[ "$soname" = "libLumivex.so.${version%%.*}" ] || fail "soname $soname for version $version"

# The README's minimal host, as written there, but for its capture timeout: raised
# from the 60 s written there (under the sanitizers on a loaded machine a capture
# has taken longer) to what fits in each run's own limit of 600 s below. A capture
# either completes (8), or its position check gives up (state 11, when the main
# loop got no turn for about a second) and the capture is forced by this timeout
# and ends with 10 and its frames, as lumivex.h documents: the test takes both,
# says which it saw, and says how fast neither is.
capture_timeout=240
awk '/^```c$/ { block = 1; text = ""; next }
     block && /^```$/ { if (text ~ /^\/\* host\.c/) { printf "%s", text; exit } block = 0; next }
     block { text = text $0 "\n" }' "$source/README.md" >"$work/readme.c"
grep -q lumivex_start "$work/readme.c" || fail "no host.c in README.md"
sed "s/LUMIVEX_PROPERTY_CAPTURE_TIMEOUT, 60,/LUMIVEX_PROPERTY_CAPTURE_TIMEOUT, $capture_timeout,/" "$work/readme.c" \
  >"$work/host.c"
grep -q "LUMIVEX_PROPERTY_CAPTURE_TIMEOUT, $capture_timeout," "$work/host.c" ||
  fail "the README's host sets no 60 s timeout"

# The end of a capture the README's host printed in $1 (its states, one a line,
# then the package): complete, or timed out after the position check gave up;
# $2 names the run. Says which, or fails with the states seen.
captured() {
  local ending
  ending="$(awk '/^workflowSensorError$/ { gaveup = 1 }
                 /^workflowComplete$/ { print "complete"; exit }
                 /^workflowTimedOut$/ { print (gaveup ? "gave up" : "timed out"); exit }' "$1")"
  case "$ending" in
  complete) echo "$2: the capture completed (workflowComplete)" ;;
  "gave up") echo "$2: the position check gave up (workflowSensorError); the capture ended by its" \
    "$capture_timeout s timeout (workflowTimedOut)" ;;
  "timed out")
    show "$1"
    fail "$2: the capture timed out after $capture_timeout s, though its position check never gave up"
    ;;
  *)
    show "$1"
    fail "$2 printed neither workflowComplete nor workflowTimedOut"
    ;;
  esac
  grep -q '"data":"/9j/' "$1" || { show "$1"; fail "$2 printed no package with frames"; }
}

# find_package(Lumivex 2.14): the consumer and the README's host.
cmake -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DHOST_SOURCE="$work/host.c" \
      >"$work/cmake.log" 2>&1 || { show "$work/cmake.log"; fail "find_package(Lumivex 2.14) failed"; }
cmake --build "$work/cmake" >"$work/build.log" 2>&1 ||
  { show "$work/build.log"; fail "the consumer and the README's host do not build against $prefix"; }
LD_LIBRARY_PATH="$libdir" "$work/cmake/consumer" "$prefix" || fail "the CMake consumer ended with $?"
# A later minor version or another major version is not this package.
for wanted in 2.15 3; do
  if cmake -S "$consumer" -B "$work/cmake-$wanted" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
           -DCMAKE_C_COMPILER="$cc" -DLUMIVEX_WANTED="$wanted" >/dev/null 2>&1; then
    fail "find_package(Lumivex $wanted) accepted version $version"
  fi
done

# pkg-config --cflags --libs lumivex
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/pkgconfig_consumer" "$consumer/consumer.c" $(pkg-config --cflags --libs lumivex) ||
  fail "the consumer does not build with pkg-config --cflags --libs lumivex"
LD_LIBRARY_PATH="$libdir" "$work/pkgconfig_consumer" "$prefix" || fail "the pkg-config consumer ended with $?"

# Runs a command with the source tree's resource folder empty for it alone (a
# mount namespace of its own; other tests running meanwhile still see the folder).
hidden() {
  if unshare -rm true 2>/dev/null; then
    unshare -rm sh -c 'mount -t tmpfs lumivex-hidden "$0" && exec "$@"' "$resources" "$@"
  else
    echo "note: no mount namespace here; the source folder's resources stay visible" >&2
    "$@"
  fi
}
if unshare -rm true 2>/dev/null; then
  [ -z "$(hidden ls -A "$resources")" ] || fail "the source folder's resources are not hidden"
fi

status=0
hidden env LD_LIBRARY_PATH="$libdir" timeout 600 "$work/cmake/host" >"$work/host.out" 2>"$work/host.err" ||
  status=$?
[ "$status" -eq 0 ] || { show "$work/host.err"; show "$work/host.out"; fail "the README's host stopped with $status"; }
captured "$work/host.out" "the README's host"

# The README's commands for a host built with pkg-config, as written there with the
# installed prefix for /opt/lumivex: its build line, then its logging line, which
# finds the library (no exit 127) and logs as it says.
readme_lines() { # the lines of the README's code blocks that start with $1, continuations joined
  awk -v start="$1" '/^```/ { block = !block; next }
       block && index($0, start) == 1 { line = $0; while (line ~ /\\$/ && (getline more) > 0) line = line "\n" more; print line }' \
    "$source/README.md"
}
in_prefix() { sed -e "s#/opt/lumivex/lib#$libdir#g" -e "s#/opt/lumivex#$prefix#g"; }
build_line="$(readme_lines "cc host.c" | in_prefix)"
logging_line="$(readme_lines "LD_LIBRARY_PATH=/opt/lumivex/lib QX_" | in_prefix)"
[ -n "$build_line" ] && [ -n "$logging_line" ] || fail "no pkg-config build line or logging line in README.md"
mkdir -p "$work/readme"
cp "$work/host.c" "$work/readme/host.c"
# shellcheck disable=SC2086
(cd "$work/readme" && CC="$cc" CFLAGS="$flags" sh -c "cc() { \"\$CC\" \$CFLAGS \"\$@\"; }; $build_line") ||
  fail "the README's pkg-config build line failed: $build_line"
status=0
(cd "$work/readme" && timeout 600 sh -c "$logging_line") >"$work/logging.out" 2>"$work/logging.err" || status=$?
[ "$status" -eq 0 ] ||
  { show "$work/logging.err"; show "$work/logging.out"; fail "the README's logging line ended with $status"; }
captured "$work/logging.out" "the README's logging line"
grep -q ' qx_drevant | INFO: ' "$work/logging.out" || fail "the README's logging line logged no INFO line"
if grep -q ' qx_video | INFO: ' "$work/logging.out"; then fail "the video engine logged INFO lines at WARN"; fi

# Without the installed catalogue the installed library finds no workflow, even
# though the source tree's catalogue is in place.
mv "$data/workflows.json" "$work/workflows.json"
status=0
env LD_LIBRARY_PATH="$libdir" timeout 600 "$work/cmake/host" >"$work/none.out" 2>"$work/none.err" || status=$?
mv "$work/workflows.json" "$data/workflows.json"
[ "$status" -eq 1 ] && grep -q "No workflows available" "$work/none.err" ||
  { show "$work/none.err"; fail "without its catalogue the installed host ended with $status"; }
# A moved prefix keeps working: the library finds its frame module, its workflows and
# profiles beside its own file (the clone's are hidden, the old prefix is gone).
moved="$work/moved"
mv "$prefix" "$moved"
movedlib="$moved/${libdir#"$prefix"/}"
module="$movedlib/lumivex/liblumivex-frames.so"
[ -f "$module" ] || fail "no frame module installed at ${module#"$moved"/}"
status=0
hidden env LD_LIBRARY_PATH="$movedlib" LD_DEBUG=files timeout 600 "$work/cmake/host" >"$work/moved.out" \
  2>"$work/moved.err" || status=$?
[ "$status" -eq 0 ] ||
  { show "$work/moved.err"; show "$work/moved.out"; fail "the host of the moved prefix stopped with $status"; }
captured "$work/moved.out" "the host of the moved prefix"
grep -q "file=$module " "$work/moved.err" || fail "the moved library did not load its own frame module"

# Without its frame module the installed library refuses the camera and says why,
# though the build tree's module is in place: it never reaches into the build tree.
built_module="$(find "$build" -maxdepth 1 -name 'liblumivex-frames.so' | head -n 1)"
[ -n "$built_module" ] || fail "no frame module in the build tree $build"
rm "$module"
status=0
env LD_LIBRARY_PATH="$movedlib" LD_DEBUG=files timeout 600 "$work/cmake/host" >"$work/nomodule.out" \
  2>"$work/nomodule.err" || status=$?
grep -v '^ *[0-9]*:' "$work/nomodule.err" >"$work/nomodule.reason" || true
[ "$status" -eq 1 ] || { show "$work/nomodule.reason"; fail "without its frame module the host ended with $status"; }
if grep -q "file=$built_module " "$work/nomodule.err"; then fail "the installed library loaded $built_module"; fi
grep -q "liblumivex-frames.so" "$work/nomodule.reason" && grep -q "$module (missing)" "$work/nomodule.reason" ||
  { show "$work/nomodule.reason"; fail "the refused camera does not name the missing module"; }
if grep -qx workflowComplete "$work/nomodule.out"; then fail "the host captured without a frame module"; fi

echo "installed tree: version $version, $soname, a capture from $data, and from the prefix moved to $moved"
