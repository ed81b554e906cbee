#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the examples on a small loader and Android package: examples_test.sh CPP_EXAMPLE
# [PYTHON3 PY_EXAMPLE [C_EXAMPLE]], PYTHON3 - for none. The Python example finds the module and
# the library through PYTHONPATH and TOLVANE_LIBRARY (or the installed ones). A cross build runs
# the C++ example under TOLVANE_EXAMPLE_RUNNER (an emulator), when set.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 100 /dev/zero | tr '\0' 'L' >"$work/loader.bin"
# An Android package: Q V A F, filler, the version word 0x01020304 at offset 132.
{ printf 'QVAF'; head -c 128 /dev/zero; printf '\004\003\002\001'; head -c 164 /dev/zero; } >"$work/os.img"

check() {  # NAME OUTPUT
    grep -qx "writing $work/loader.bin (100 bytes)" <<<"$2" || { echo "$1: no loader line: $2"; exit 1; }
    grep -qE "^$work/update.img: 534 bytes, chip (96|QV86), md5 [0-9a-f]{32}\$" <<<"$2" ||
        { echo "$1: no summary: $2"; exit 1; }
    cmp "$work/loader.bin" "$work/out/boot.bin"
    cmp "$work/os.img" "$work/out/firmware.img"
    echo "$1 example: ok"
}
runner=()
[ -z "${TOLVANE_EXAMPLE_RUNNER:-}" ] || runner=("$TOLVANE_EXAMPLE_RUNNER")
check C++ "$("${runner[@]}" "$1" "$work/loader.bin" "$work/os.img" "$work")"
if [ $# -ge 3 ] && [ "$2" != - ]; then
    rm -rf "$work/out" "$work/update.img"
    check Python "$("$2" "$3" "$work/loader.bin" "$work/os.img" "$work")"
fi
if [ $# -ge 4 ]; then
    rm -rf "$work/out" "$work/update.img"
    check C "$("$4" "$work/loader.bin" "$work/os.img" "$work")"
fi
