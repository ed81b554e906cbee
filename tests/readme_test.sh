#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the transcripts (the fenced blocks whose lines start with "$ ") of the README and then of
# the doc/ pages, in order, in a directory that holds what scripts/demo leaves in demo-out/
# (scripts/examples.sh), and compares what each command prints with the lines the page shows
# under it. TOLVANE_BIN is the tool.
set -u
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
if [ -n "${TOLVANE_TEST_RUNNER:-}" ]; then
    echo "skipped: the README shows the POSIX build; this run is against $TOLVANE_TEST_RUNNER"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/demo-out"
ln -s "$TOLVANE_BIN" "$scratch/bin/tolvane"
cd "$scratch/demo-out"

source "$source_dir/scripts/examples.sh"
make_example_inputs "$TOLVANE_BIN" || { echo "could not make the examples' inputs"; exit 1; }
export SOURCE_DATE_EPOCH=$EXAMPLES_SOURCE_DATE_EPOCH
export PATH="$scratch/bin:$PATH"

failures=0
checks=0
command=""
expected=""
run_command() {
    [ -n "$command" ] || return 0
    checks=$((checks + 1))
    local got
    got=$(bash -c "$command" 2>&1)
    if [ "$got" != "${expected%$'\n'}" ]; then
        echo "FAIL in $page_name: \$ $command"
        diff <(printf '%s\n' "${expected%$'\n'}") <(printf '%s\n' "$got")
        failures=$((failures + 1))
    fi
    command=""
    expected=""
}
for page in "$source_dir/README.md" "$source_dir"/doc/*.md; do
    page_name=${page#"$source_dir/"}
    in_block=0
    transcript=0
    while IFS= read -r line; do
        if [[ $line == '```'* ]]; then
            if [ $in_block -eq 1 ]; then
                run_command
                in_block=0
            else
                in_block=1
                transcript=0
            fi
            continue
        fi
        [ $in_block -eq 1 ] || continue
        if [[ $line == '$ '* ]]; then
            run_command
            transcript=1
            command=${line#'$ '}
        elif [ $transcript -eq 1 ]; then
            expected+="$line"$'\n'
        fi
    done < "$page"
    run_command
done

echo "README and doc/ transcripts: $((checks - failures)) of $checks commands print what the pages show"
[ $checks -gt 0 ] && [ $failures -eq 0 ]
