#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Programs that link the library as installed, for the decoders this build reads: the C++ and C
# examples built with find_package(tolvane) against tolvane::shared and against
# tolvane::static, with pkg-config, and with `pkg-config --static` into a fully static
# program; each runs. The exported CMake and pkg-config files name no path of the build
# machine: the decoders come through find_dependency and Requires.private.
#   consumers_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
for tool in pkg-config cc c++; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: no $tool to build programs against the install"
        exit 77
    fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
unset TOLVANE_LIBRARY PYTHONPATH LD_LIBRARY_PATH PKG_CONFIG_PATH
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libtolvane.a | head -1)")
decoders=$(sed -n 's/^# decoders this build of the library reads (\(.*\))\.$/\1/p' "$libdir/cmake/tolvane/tolvaneConfig.cmake")
echo "== the install's decoders: $decoders"

found=$(grep -rlE "$build|$here|$prefix|/usr/(local/)?lib|/usr/include" "$libdir/cmake/tolvane" "$libdir/pkgconfig" || true)
[ -z "$found" ] || { echo "the exported files name paths of this machine:"; grep -rnE "$build|$here|$prefix|/usr/(local/)?lib|/usr/include" $found; exit 1; }
echo "the exported files name no path"

run() {  # NAME CXX_PROGRAM C_PROGRAM
    bash "$here/tests/examples_test.sh" "$2" - - "$3" | sed "s/^/$1: /"
}
export LD_LIBRARY_PATH=$libdir
for library in shared static; do
    cmake -S "$here/examples" -B "$scratch/$library" -DCMAKE_PREFIX_PATH="$prefix" \
        -DTOLVANE_EXAMPLE_LIBRARY=$library -DCMAKE_BUILD_TYPE=Release >"$scratch/$library.log" 2>&1 ||
        { cat "$scratch/$library.log"; exit 1; }
    cmake --build "$scratch/$library" >>"$scratch/$library.log" 2>&1 || { cat "$scratch/$library.log"; exit 1; }
    for program in pack_unpack_info pack_unpack_info_c; do
        if [ $library = shared ] && ! readelf -d "$scratch/$library/$program" | grep -q 'NEEDED.*\[libtolvane.so'; then
            echo "$program does not link the shared library"; exit 1
        fi
        if [ $library = static ] && readelf -d "$scratch/$library/$program" | grep -q 'NEEDED.*\[libtolvane.so'; then
            echo "$program links the shared library, not tolvane::static"; exit 1
        fi
    done
    run "find_package, tolvane::$library" "$scratch/$library/pack_unpack_info" "$scratch/$library/pack_unpack_info_c"
done

export PKG_CONFIG_PATH=$libdir/pkgconfig
c++ -std=c++23 -o "$scratch/pc-cpp" "$here/examples/pack_unpack_info.cpp" $(pkg-config --cflags --libs tolvane)
cc -o "$scratch/pc-c" "$here/examples/pack_unpack_info.c" $(pkg-config --cflags --libs tolvane)
run "pkg-config" "$scratch/pc-cpp" "$scratch/pc-c"
# Everything linked in, the decoders and libcrypto included: what --static names must suffice.
c++ -std=c++23 -static -o "$scratch/static-cpp" "$here/examples/pack_unpack_info.cpp" \
    $(pkg-config --static --cflags --libs tolvane) 2>"$scratch/static.log" || { cat "$scratch/static.log"; exit 1; }
cc -static -o "$scratch/static-c" "$here/examples/pack_unpack_info.c" \
    $(pkg-config --static --cflags --libs tolvane) 2>"$scratch/static.log" || { cat "$scratch/static.log"; exit 1; }
for program in static-cpp static-c; do
    ! readelf -d "$scratch/$program" 2>/dev/null | grep -q NEEDED || { echo "$program is not static"; exit 1; }
done
run "pkg-config --static" "$scratch/static-cpp" "$scratch/static-c"
echo "programs link the installed library (decoders: $decoders) every way, and run"
