#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks the Debian packages in BUILD_DIR into a scratch root (dpkg -x, no installing) and
# builds the C++ example against what they hold, once with find_package(tolvane) and once
# with pkg-config, and the C example with the README's pkg-config line, then runs the three
# and the Python example: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
for package in tolvane libtolvane2 libtolvane-dev python3-tolvane; do
    deb=$(ls "$build/${package}_"*.deb)
    dpkg-deb -x "$deb" "$root"
done
libdir=$(dirname "$(find "$root" -name libtolvane.so.2 | head -1)")
export LD_LIBRARY_PATH=$libdir

echo "== the example with find_package(tolvane)"
cmake -S "$here/examples" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
# It links the shared library of the package, found by its SONAME.
readelf -d "$scratch/cmake-build/pack_unpack_info" | grep -q 'NEEDED.*\[libtolvane.so.2\]'

echo "== the example with pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
g++ -std=c++23 -Wall -Wextra -Werror -o "$scratch/pkg-config-example" \
    "$here/examples/pack_unpack_info.cpp" $(pkg-config --cflags --libs tolvane)
# The README's C line as it stands, on the C example as app.c: it writes a.out.
c_line=$(sed -n 's/^ *\(cc app\.c .*\)$/\1/p' "$here/README.md")
[ -n "$c_line" ] || { echo "the README has no line 'cc app.c ...'"; exit 1; }
cp "$here/examples/pack_unpack_info.c" "$scratch/app.c"
(cd "$scratch" && eval "$c_line")

echo "== running them, and the Python example with the packaged module"
bash "$here/tests/examples_test.sh" "$scratch/cmake-build/pack_unpack_info"
env -u TOLVANE_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" \
    bash "$here/tests/examples_test.sh" "$scratch/pkg-config-example" /usr/bin/python3 \
    "$here/examples/pack_unpack_info.py" "$scratch/a.out"
echo "the packages build and run the examples"
