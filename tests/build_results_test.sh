#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/build_results.sh, which the test scripts end with: each build's line with its result,
# wall time and processor time, and the parts a caller leaves out with TOLVANE_TEST_LEAVE_OUT,
# where a word the script does not know stops it rather than leaving nothing out unseen.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# The lines one script run prints, with the times taken out: LEAVE_OUT then the script's steps.
lines_of() {
    local leave_out=$1 steps=$2
    # A bash of its own, whose errexit no caller's context turns off.
    bash -c 'set -euo pipefail
        source "$1"
        TOLVANE_TEST_LEAVE_OUT=$2
        trap print_build_results EXIT
        leave_out_words sanitizers large
        eval "$3"' lines_of "$source_dir/scripts/build_results.sh" "$leave_out" "$steps" 2>&1 |
        sed -E 's/[0-9]+ s, [0-9]+ CPU-s/T/'
}

# leave-out words :: steps :: the lines printed
cases=(
    " :: begin_build one; end_build; begin_build two; end_build note :: == one
== two
== builds
one: passed, T
two: passed, note, T"
    " :: begin_build one; false :: == one
== builds
one: FAILED, T"
    "large :: leaves_out large 'big tests' || { begin_build big; end_build; }; leaves_out sanitizers asan || echo kept :: == big tests: left out (TOLVANE_TEST_LEAVE_OUT has large)
kept
== builds
big tests: left out (TOLVANE_TEST_LEAVE_OUT has large)"
    "large sanitizer :: echo not reached :: TOLVANE_TEST_LEAVE_OUT: 'sanitizer' is none of: sanitizers large"
)
for case in "${cases[@]}"; do
    leave_out=${case%% :: *}
    rest=${case#* :: }
    steps=${rest%% :: *}
    expected=${rest#* :: }
    actual=$(lines_of "$leave_out" "$steps") || true
    [ "$actual" = "$expected" ] || fail "with '$leave_out' and '$steps':
$actual
-- expected:
$expected"
done

# The processor time counts what the build's children used, and not their waiting.
times=$(
    source "$source_dir/scripts/build_results.sh"
    begin_build busy >/dev/null
    python3 -c 'import time
while time.process_time() < 1.2: pass'
    end_build
    begin_build idle >/dev/null
    sleep 1.2
    end_build
    printf '%s\n' "${BUILD_RESULTS[@]}"
)
case $times in
    "busy: passed, "[0-9]*" s, "[12]" CPU-s"$'\n'"idle: passed, "[0-9]*" s, 0 CPU-s") ;;
    *) fail "processor times: $times" ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "build_results_test: passed"
