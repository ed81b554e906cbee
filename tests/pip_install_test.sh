#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's commands that install the Python module with pip, run as they stand in a fresh
# virtual environment, offline (PIP_NO_INDEX: nothing may be downloaded), from the source tree;
# then once more with `pip install --no-build-isolation .`, which the README says does the same.
# Each must build libtolvane with CMake and install the module with the library beside it.
#   pip_install_test.sh SOURCE_DIRECTORY TOLVANE_BINARY
set -euo pipefail
source=$(cd "$1" && pwd) tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fenced block that begins with `python3 -m venv`.
commands=$(awk '/^```/ { if (block) exit; if (inside) { inside = 0; next } inside = 1; next }
                inside && !block && /^python3 -m venv / { block = 1 }
                inside && block' "$source/README.md")
[ -n "$commands" ] || { echo "pip_install_test: the README has no block that begins with 'python3 -m venv'"; exit 1; }
grep -qx 'pip install \.' <<<"$commands" || { echo "pip_install_test: no 'pip install .' in: $commands"; exit 1; }
venv=$(sed -n 's/^python3 -m venv \([^ ]*\) .*/\1/p' <<<"$commands" | head -1)

printf 'loader' >"$work/loader.bin"
/usr/bin/python3 -c "
import struct, sys
body = bytearray(300); body[0:4] = b'QVAF'; body[132:136] = struct.pack('<I', 7)
open(sys.argv[1], 'wb').write(body)" "$work/os.img"
"$tool" pack --chip QV86 --loader "$work/loader.bin" --os_image "$work/os.img" \
    --output "$work/u.img" >/dev/null
stated=$(sed -n 's/^project(tolvane VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")

for install in 'pip install .' 'pip install --no-build-isolation .'; do
    echo "== $install"
    home=$work/home-${install//[^a-z]/}
    mkdir "$home"
    # A user's shell with Debian's python3 first: no test variables, nothing of this build.
    printed=$(cd "$source" && env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin PIP_NO_INDEX=1 \
        bash -e -c "${commands//pip install ./$install}" 2>"$work/stderr") ||
        { echo "pip_install_test: the README's commands with '$install' failed:"; cat "$work/stderr"; exit 1; }
    [ "$(tail -1 <<<"$printed")" = "$stated" ] ||
        { echo "pip_install_test: tolvane.__version__ printed '$printed', CMakeLists.txt states $stated"; exit 1; }
    python=${venv/#\~/$home}/bin/python
    run() { (cd "$work" && env -i HOME="$home" PATH=/usr/bin:/bin "$python" "$@"); }
    library=$(run -c 'import tolvane; print(tolvane._lib._name)')
    site=$(run -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
    [ "$(dirname "$library")" = "$site/tolvane" ] ||
        { echo "pip_install_test: the module loads $library, not the library beside it in $site/tolvane"; exit 1; }
    md5=$(run -c 'import tolvane; print(tolvane.info("u.img").md5)')
    [ "$md5" = ok ] || { echo "pip_install_test: info of an image gives md5 '$md5'"; exit 1; }
    # The package's version is the library's, both from CMakeLists.txt.
    versions=$(run -c 'import importlib.metadata, tolvane; print(importlib.metadata.version("tolvane"), tolvane.version())')
    [ "$versions" = "$stated $stated" ] || { echo "pip_install_test: package and library versions: $versions"; exit 1; }
    shown=$(run -m tolvane info u.img)
    grep -q '"md5": "ok"' <<<"$shown" || { echo "pip_install_test: python3 -m tolvane info printed: $shown"; exit 1; }
    [ -f "$site/tolvane/py.typed" ] || { echo "pip_install_test: no py.typed in $site/tolvane"; exit 1; }
    run -m pip uninstall --yes --quiet tolvane
    [ ! -e "$site/tolvane" ] || { echo "pip_install_test: pip uninstall left $site/tolvane"; exit 1; }
done
echo "pip_install_test: the README's pip commands install the module and its library offline; info of an image gives md5 ok"
