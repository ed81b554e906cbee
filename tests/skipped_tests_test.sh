#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/skipped-tests on a small ctest --output-junit file: each skipped test with the reason
# it gave (GoogleTest's message, or a script's first line), tests that share a reason on one
# line, and many that share one (the Windows tests in a Linux build) as one line, so that they
# do not bury the others.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

gtest_case() {  # NAME REASON
    cat <<CASE
	<testcase name="$1" classname="$1" time="0.01" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>Running main() from ./googletest/src/gtest_main.cc
[ RUN      ] $1
/src/tests/a_test.cpp:42: Skipped
$2
[  SKIPPED ] $1 (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] $1
</system-out>
	</testcase>
CASE
}
{
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<testsuite name="(empty)" tests="9" failures="0" skipped="8">'
    for name in AHardKill NamesShowAsTyped Ctrl_C ReadOnlyOutputs; do
        gtest_case "Windows.$name" "tests the Windows build; this build is not"
    done
    gtest_case Pack.OntoFat "needs /dev/fuse"
    gtest_case Unpack.OntoFat "needs /dev/fuse"
    gtest_case Stream.Zstd "needs zstd &amp; &lt;xz&gt;"
    cat <<'CASE'
	<testcase name="crash_state_test" classname="crash_state_test" time="1" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>skipped on FAT through FUSE: needs /dev/fuse
pack on unnamed temporaries: 15 crash points
</system-out>
	</testcase>
	<testcase name="Pack.Plain" classname="Pack.Plain" time="0.01" status="run">
		<system-out>[  PASSED  ] 1 test.
</system-out>
	</testcase>
</testsuite>
CASE
} >"$scratch/junit.xml"

got=$("$source_dir/scripts/skipped-tests" optimised="$scratch/junit.xml" sanitizers="$scratch/none.xml")
expected='== skipped tests
optimised: 4 tests of Windows: tests the Windows build; this build is not
optimised: Pack.OntoFat, Unpack.OntoFat: needs /dev/fuse
optimised: Stream.Zstd: needs zstd & <xz>
optimised: crash_state_test: skipped on FAT through FUSE: needs /dev/fuse'
[ "$got" = "$expected" ] || { printf 'skipped-tests printed:\n%s\nexpected:\n%s\n' "$got" "$expected"; exit 1; }
echo "skipped-tests: one line per reason of a build, the reasons as given"
