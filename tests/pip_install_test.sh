#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `pip install --no-build-isolation .` into a fresh virtual environment, offline: it builds
# libtolvane with CMake and installs the module with the library beside it.
#   pip_install_test.sh SOURCE_DIRECTORY TOLVANE_BINARY
set -euo pipefail
source=$(cd "$1" && pwd) tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Debian's setuptools and wheel (the system site) are the build's; nothing is downloaded.
/usr/bin/python3 -m venv --system-site-packages --without-pip "$work/venv"
(cd "$work" && "$work/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index \
    --no-cache-dir "$source")

printf 'loader' >"$work/loader.bin"
/usr/bin/python3 -c "
import struct, sys
body = bytearray(300); body[0:4] = b'QVAF'; body[132:136] = struct.pack('<I', 7)
open(sys.argv[1], 'wb').write(body)" "$work/os.img"
"$tool" pack --chip QV86 --loader "$work/loader.bin" --os_image "$work/os.img" \
    --output "$work/u.img" >/dev/null

cd "$work"
run() { env -u TOLVANE_LIBRARY -u PYTHONPATH "$work/venv/bin/python" "$@"; }
found=$(run -c 'import tolvane; print(tolvane._lib._name); print(tolvane.info("u.img").md5)')
expected="$work/venv/lib/python3.$(/usr/bin/python3 -c 'import sys; print(sys.version_info[1])')/site-packages/tolvane/libtolvane.so.1
ok"
[ "$found" = "$expected" ] || { echo "pip_install_test: got"; echo "$found"; echo "expected"; echo "$expected"; exit 1; }
# The package's version is the library's, both from CMakeLists.txt.
versions=$(run -c 'import importlib.metadata, tolvane; print(importlib.metadata.version("tolvane"), tolvane.version())')
[ "${versions% *}" = "${versions#* }" ] || { echo "pip_install_test: package and library versions differ: $versions"; exit 1; }
shown=$(run -m tolvane info u.img)
grep -q '"md5": "ok"' <<<"$shown" || { echo "pip_install_test: python3 -m tolvane info printed: $shown"; exit 1; }
[ -f "$work/venv/lib/python3."*/site-packages/tolvane/py.typed ]
echo "pip_install_test: the module and its library installed; info of an image gives md5 ok"
