#!/usr/bin/env bash
# Runs the transcripts (the fenced blocks whose lines start with "$ ") of the README and then of
# the doc/ pages, in order, in one scratch directory holding the sample inputs scripts/demo
# makes, and compares what each command prints with the lines the page shows under it.
# TOLVANE_BIN is the tool.
set -u
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
if [ -n "${TOLVANE_TEST_RUNNER:-}" ]; then
    echo "skipped: the README shows the POSIX build; this run is against $TOLVANE_TEST_RUNNER"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s "$TOLVANE_BIN" "$scratch/bin/tolvane"
cd "$scratch"

# The inputs of scripts/demo: a 4 KiB loader and a 64 KiB Android package, version 0x00010203.
head -c 4096 /dev/zero | tr '\0' 'L' > loader.bin
{
    printf 'QVAF'
    head -c 128 /dev/zero
    printf '\x03\x02\x01\x00'
    head -c $((65536 - 136)) /dev/zero | tr '\0' 'O'
} > os.img
# The packing time the README's images show: 2026-12-18T10:40:12.
export SOURCE_DATE_EPOCH=1797590412
export PATH="$scratch/bin:$PATH"

# The images verify's example checks: one intact, one with a changed byte, one whose trailer
# holds no digest, one with a byte too many.
mkdir release
for name in qv86 qv87 qv88 qvflax; do
    tolvane pack --chip QV86 --loader loader.bin --os_image os.img --output "release/$name.img" \
        >/dev/null
done
printf 'X' | dd of=release/qv87.img bs=1 seek=5000 conv=notrunc status=none
printf '%032d' 0 | tr 0 X | dd of=release/qv88.img bs=1 seek=$((69766 - 32)) conv=notrunc status=none
printf 'X' >> release/qvflax.img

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
