#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# warnings_test.sh CMAKE CXX: with the project's warning settings and this build's compiler, a
# file with an unused variable builds with the warning shown in a plain build (what users run),
# and fails to build with -DTOLVANE_WERROR=ON (what the test command and CI pass).
set -euo pipefail
cmake=$1 cxx=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-warnings.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# build NAME CMAKE_ARGUMENT...: configures and builds tests/warnings; its output in NAME.log.
build() {
    local name=$1
    shift
    "$cmake" -S "$here/warnings" -B "$scratch/$name" -DCMAKE_CXX_COMPILER="$cxx" "$@" \
        >"$scratch/$name.log" 2>&1 &&
        "$cmake" --build "$scratch/$name" >>"$scratch/$name.log" 2>&1
}

if ! build plain; then
    echo "a plain build failed on a warning:"
    cat "$scratch/plain.log"
    exit 1
fi
grep -q "Wunused-variable" "$scratch/plain.log" || { echo "a plain build showed no warning:"; cat "$scratch/plain.log"; exit 1; }
echo "plain build: the unused variable warns, and the build goes on"

if build werror -DTOLVANE_WERROR=ON; then
    echo "a build with -DTOLVANE_WERROR=ON did not fail on the warning:"
    cat "$scratch/werror.log"
    exit 1
fi
grep -q "Werror=unused-variable\|Werror,-Wunused-variable" "$scratch/werror.log" ||
    { echo "the -DTOLVANE_WERROR=ON build failed, but not on the warning:"; cat "$scratch/werror.log"; exit 1; }
echo "-DTOLVANE_WERROR=ON: the unused variable is an error"
