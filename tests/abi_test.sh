#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The C interface against its stored baseline (scripts/abi-check), and the check itself: a
# changed struct or a removed function fails it, unless the SONAME has moved.
#   abi_test.sh LIBRARY LAYOUT_PROGRAM SOURCE_DIRECTORY
set -euo pipefail
library=$1 layout=$2 source=$3
check=$source/scripts/abi-check
baselines=$source/tests/abi

"$check" "$library" "$layout" "$baselines"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
expect_refused() {  # NAME SED-EXPRESSION
    mkdir -p "$work/$1"
    sed "$2" "$baselines/$soname.abi" | LC_ALL=C sort >"$work/$1/$soname.abi"
    if "$check" "$library" "$layout" "$work/$1" >"$work/$1.out"; then
        echo "abi_test: the check let a change through: $1"; cat "$work/$1.out"; exit 1
    fi
    grep -q "no longer provides" "$work/$1.out"
}
# As if the baseline had been stored from an older library that the current one breaks.
expect_refused "struct size" 's/^struct tolvane_event size [0-9]*/struct tolvane_event size 24/'
expect_refused "function removed" '$a function tolvane_pack_v0'
expect_refused "constant changed" 's/^constant TOLVANE_E_NOT_FOUND .*/constant TOLVANE_E_NOT_FOUND 7/'
# A moved SONAME has no baseline yet: that passes.
mkdir -p "$work/moved"
sed 's/^soname .*/soname libtolvane.so.0/' "$baselines/$soname.abi" >"$work/moved/libtolvane.so.0.abi"
"$check" "$library" "$layout" "$work/moved" | grep -q "new SONAME"
echo "abi_test: changes are refused, a moved SONAME is not"
