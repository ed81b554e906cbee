#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What programs built against another version of the library meet:
# - a C program built and linked against 1.0's header and library (libtolvane.so.1, whose calls
#   1.1 changed) and run where only this library is fails to load, naming the library it needs,
#   and does not start and crash in a call whose arguments have changed. Where 1.0's library is
#   still installed beside this one, it runs;
# - every C function of this library has the symbol version TOLVANE_<SONAME number>, every C++
#   one TOLVANE_CXX_<this release>, so a C++ program built against another release fails to
#   load, naming the version it needs: the C++ example built here needs this release's, and
#   against a libtolvane.so.2 whose C++ node is another release's it does not start.
#   library_versions_test.sh LIBRARY SOURCE_DIRECTORY C_COMPILER VERSION CXX_PROGRAM
set -euo pipefail
library=$1 source=$2 cc=$3 version=$4 cxx_program=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
old=$source/tests/abi

mkdir "$work/1.0" "$work/now"
"$cc" -shared -fPIC -Wl,-soname,libtolvane.so.1 -I"$old/1.0" -o "$work/1.0/libtolvane.so.1" "$old/library_1_0.c"
"$cc" -I"$old/1.0" -o "$work/program" "$old/program_1_0.c" -L"$work/1.0" -l:libtolvane.so.1
readelf -d "$work/program" | grep -q 'NEEDED.*\[libtolvane.so.1\]'
cp "$library" "$work/now/"

status=0
LD_LIBRARY_PATH=$work/now "$work/program" "$work/none.img" >"$work/out" 2>&1 || status=$?
if [ "$status" -ne 127 ] || ! grep -q "libtolvane.so.1: cannot open shared object file" "$work/out"; then
    echo "a program built against 1.0 and run against $(basename "$library") did not fail to load (status $status):"
    cat "$work/out"
    exit 1
fi
echo "against $(basename "$library") alone it does not load: $(cat "$work/out")"
LD_LIBRARY_PATH=$work/now:$work/1.0 "$work/program" "$work/none.img" | grep -qx "tolvane 1.0: info status 1"
echo "beside 1.0's library it runs with that one"

soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
c_node=TOLVANE_${soname#libtolvane.so.}
readelf --dyn-syms -W "$library" | awk '$5 != "LOCAL" && $7 != "UND" { print $8 }' >"$work/symbols"
c_wrong=$(grep -E '^tolvane_' "$work/symbols" | grep -vE "@@$c_node\$" || true)
cxx_wrong=$(grep -E '^_ZN7tolvane' "$work/symbols" | grep -vE "@@TOLVANE_CXX_$version\$" || true)
[ -z "$c_wrong$cxx_wrong" ] || { echo "symbols outside $c_node and TOLVANE_CXX_$version:"; echo "$c_wrong$cxx_wrong"; exit 1; }
echo "its C functions are $c_node, its C++ ones TOLVANE_CXX_$version"
readelf -V -W "$cxx_program" | grep -q "Name: TOLVANE_CXX_$version " ||
    { echo "$cxx_program does not ask for TOLVANE_CXX_$version:"; readelf -V -W "$cxx_program"; exit 1; }
echo "a C++ program built against it needs TOLVANE_CXX_$version"
# A libtolvane.so.2 of another release, whose C++ node has another name: the C++ program does
# not start, and the loader names the version it needs.
mkdir "$work/other"
printf 'void tolvane_other_release(void) {}\n' >"$work/other.c"
printf 'TOLVANE_CXX_0.0 { global: tolvane_other_release; };\n' >"$work/other.map"
"$cc" -shared -fPIC -Wl,-soname,"$soname" -Wl,--version-script="$work/other.map" \
    -o "$work/other/$soname" "$work/other.c"
status=0
LD_LIBRARY_PATH=$work/other "$cxx_program" >"$work/out" 2>&1 || status=$?
grep -q "version \`TOLVANE_CXX_$version' not found" "$work/out" && [ "$status" -ne 0 ] ||
    { echo "the C++ program against another release's $soname (status $status):"; cat "$work/out"; exit 1; }
echo "against another release's $soname it does not load: $(head -1 "$work/out")"
