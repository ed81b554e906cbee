#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The C interface against its stored baseline (scripts/abi-check, abidiff), and the check
# itself: a changed parameter, a changed enumerator, a function gone, a new function not
# recorded, or a header that disagrees with the library fail it; a moved SONAME does not.
#   abi_test.sh LIBRARY SOURCE_DIRECTORY
set -euo pipefail
library=$1 source=$2
check=$source/scripts/abi-check
header=$source/include/tolvane/tolvane.h
baselines=$source/tests/abi
if ! command -v abidiff >/dev/null 2>&1; then
    echo "skipped: no abidiff (abigail-tools) to compare the library with its baseline"
    exit 77
fi
if ! readelf -S -W "$library" | grep -q ' \.debug_info '; then
    echo "skipped: the library has no debug information to read its interface from (a Debug build's has)"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
stored=$baselines/$soname.abi

# A baseline in a format this machine's abidiff does not read cannot be judged here: the check
# says so with its own status, never a pass or a break.
mkdir -p "$work/format"
sed "1s/<abi-corpus version='[0-9]*\./<abi-corpus version='99./" "$stored" >"$work/format/$soname.abi"
status=0
"$check" "$library" "$header" "$work/format" >"$work/format.out" 2>&1 || status=$?
if [ "$status" != 3 ] || ! grep -q "is in format 99, which its abidiff does not read" "$work/format.out"; then
    echo "abi_test: a baseline of another format: status $status, not 3:"
    cat "$work/format.out"
    exit 1
fi

status=0
"$check" "$library" "$header" "$baselines" >"$work/check.out" 2>&1 || status=$?
if [ "$status" = 3 ]; then
    echo "skipped: $(sed 's/^abi-check: //' "$work/check.out")"
    exit 77
fi
cat "$work/check.out"
[ "$status" = 0 ] || exit 1
# expect_refused NAME WHAT-THE-CHECK-SAYS BASELINE-FILTER [HEADER]: as if the baseline had been
# stored from a library that the current one breaks.
expect_refused() {
    mkdir -p "$work/$1"
    "$3" <"$stored" >"$work/$1/$soname.abi"
    cmp -s "$stored" "$work/$1/$soname.abi" && { echo "abi_test: $1: the filter changed nothing"; exit 1; }
    if "$check" "$library" "${4:-$header}" "$work/$1" >"$work/$1.out" 2>&1; then
        echo "abi_test: the check let a change through: $1"; cat "$work/$1.out"; exit 1
    fi
    grep -q "$2" "$work/$1.out" || { echo "abi_test: $1: not '$2':"; cat "$work/$1.out"; exit 1; }
    echo "abi_test: refused: $1"
}
# The function declaration of NAME in the dump, from its opening line to its closing one.
in_function() {  # NAME AWK-ACTION-ON-ITS-LINES
    awk -v name="$1" "
        /<function-decl / { inside = index(\$0, \"name='\" name \"'\") > 0 }
        inside { $2 }
        !inside { print }
        /<\\/function-decl>/ { inside = 0 }"
}
# tolvane_cancel took no parameter in the older library.
cancel_without_parameter() { in_function tolvane_cancel 'if ($0 !~ /<parameter /) print'; }
expect_refused "a parameter added" "parameter 1 of type" cancel_without_parameter
enumerator_moved() { sed "s/<enumerator name='TOLVANE_E_NOT_FOUND' value='[0-9]*'/<enumerator name='TOLVANE_E_NOT_FOUND' value='77'/"; }
expect_refused "an enumerator's value changed" "TOLVANE_E_NOT_FOUND" enumerator_moved
function_gone() {
    sed "s/<elf-symbol name='tolvane_cancel'/<elf-symbol name='tolvane_cancel_v0'/
         s/<function-decl name='tolvane_cancel' mangled-name='tolvane_cancel' /<function-decl name='tolvane_cancel_v0' mangled-name='tolvane_cancel_v0' /
         s/elf-symbol-id='tolvane_cancel'/elf-symbol-id='tolvane_cancel_v0'/"
}
expect_refused "a function removed" "tolvane_cancel_v0" function_gone
not_recorded() {
    sed "/<elf-symbol name='tolvane_version'/d" | in_function tolvane_version 'next'
}
expect_refused "a new function not recorded in the baseline" "tolvane_version@@TOLVANE_" not_recorded
# The header declares a call that the library does not export.
sed 's/^\(TOLVANE_API const char\* tolvane_version(void) TOLVANE_NOEXCEPT;\)/\1\nTOLVANE_API int tolvane_planned(void) TOLVANE_NOEXCEPT;/' \
    "$header" >"$work/tolvane.h"
grep -q tolvane_planned "$work/tolvane.h"
same() { cat; printf '<!-- unchanged -->\n'; }
expect_refused "a header that declares a function the library lacks" "declared, not exported: tolvane_planned" \
    same "$work/tolvane.h"

# A moved SONAME has no baseline yet: that passes, as long as an older one is stored.
mkdir -p "$work/moved"
cp "$stored" "$work/moved/libtolvane.so.1.abi"
"$check" "$library" "$header" "$work/moved" | grep -q "is a new SONAME"
echo "abi_test: changes are refused, a moved SONAME is not"
