#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A source install as the README shows it, into a scratch prefix: `cmake --install BUILD_DIR
# --prefix PREFIX`, then the one line the install prints, and nothing else. Afterwards the tool,
# a C++ and a C program built with pkg-config (the C one by the README's line) and `import tolvane`
# in PYTHON must all come from PREFIX
# and run: install_test.sh BUILD_DIR PYTHON
set -euo pipefail
build=$(cd "$1" && pwd)
python=$2
here=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v pkg-config >/dev/null 2>&1; then
    echo "skipped: no pkg-config to build a program against the install"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

# The environment of a user who has installed nothing: no test variables, nothing of this build.
unset TOLVANE_LIBRARY TOLVANE_BIN PYTHONPATH LD_LIBRARY_PATH PKG_CONFIG_PATH
log=$(cmake --install "$build" --prefix "$prefix" 2>&1)
line=$(grep -A1 -- "^-- To use tolvane from $prefix, run:\$" <<<"$log" | sed -n '2s/^  //p')
[ -n "$line" ] || { echo "the install printed no line to run for $prefix:"; echo "$log"; exit 1; }
echo "the install says: $line"
eval "$line"

[ "$(command -v tolvane)" = "$prefix/bin/tolvane" ] || { echo "tolvane is $(command -v tolvane)"; exit 1; }
tolvane --version
g++ -std=c++23 -Wall -Wextra -Werror -o "$scratch/pkg-config-example" \
    "$here/examples/pack_unpack_info.cpp" $(pkg-config --cflags --libs tolvane)
# The README's C line as it stands, on the C example as app.c: it writes a.out.
c_line=$(sed -n 's/^ *\(cc app\.c .*\)$/\1/p' "$here/README.md")
[ -n "$c_line" ] || { echo "the README has no line 'cc app.c ...'"; exit 1; }
cp "$here/examples/pack_unpack_info.c" "$scratch/app.c"
(cd "$scratch" && eval "$c_line")
module=$("$python" -c 'import tolvane; print(tolvane.__file__)')
[ "${module#"$prefix"/}" != "$module" ] || { echo "import tolvane found $module, not the install"; exit 1; }
library=$(ldd "$scratch/pkg-config-example" | sed -n 's/.*libtolvane.so.2 => \([^ ]*\).*/\1/p')
[ "${library#"$prefix"/}" != "$library" ] || { echo "the program loads libtolvane.so.2 from '$library'"; exit 1; }
bash "$here/tests/examples_test.sh" "$scratch/pkg-config-example" "$python" "$here/examples/pack_unpack_info.py" \
    "$scratch/a.out"

# And the tool at work, on the pieces the examples' check makes for itself.
head -c 4096 /dev/zero | tr '\0' 'L' > "$scratch/loader.bin"
{ printf 'QVAF'; head -c 128 /dev/zero; printf '\003\002\001\000'; head -c 1000 /dev/zero; } > "$scratch/os.img"
tolvane pack --chip QV86 --loader "$scratch/loader.bin" --os_image "$scratch/os.img" \
    --output "$scratch/update.img" >/dev/null
tolvane info --update_image "$scratch/update.img" | tail -1
echo "the install in a scratch prefix gives a tool, a pkg-config program and a Python module that run"
