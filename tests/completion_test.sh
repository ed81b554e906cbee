#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sources the bash completion and asks it to complete, as bash would on Tab.
set -u
source "$(dirname "$0")/../completion/tolvane.bash"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" && touch loader.bin os.img && mkdir outdir

failures=0
checks=0
complete_line() {  # the words of the line; the last one is being completed
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tolvane
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {  # expected, then the words
    local expected=$1
    shift
    checks=$((checks + 1))
    local got
    got=$(complete_line "$@")
    if [ "$got" != "$expected" ]; then
        echo "FAIL: '$*' completed to '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
}

expect "extract help info pack repack unpack verify" tolvane ""
expect "help" tolvane he
expect "--help --version" tolvane -
expect "--version" tolvane --v
expect "extract info pack repack unpack verify" tolvane help ""
expect "unpack" tolvane --help un
expect "" tolvane help pack ""
expect "pack" tolvane pa
expect "repack" tolvane rep
expect "loader os_image trailer" tolvane extract --piece ""
expect "--android_os" tolvane repack --andr
expect "--non_android_os" tolvane pack --non
expect "--os_image --output" tolvane pack --o
expect "--update_image" tolvane unpack --u
expect "--json" tolvane info --update_image x --j
expect "--pack_args" tolvane info --update_image x --p
expect "loader.bin" tolvane pack --loader lo
expect "os.img outdir" tolvane pack --os_image o
expect "outdir" tolvane unpack --update_image os.img --output o
expect "QV86 QV86M" tolvane pack --chip QV86
expect "--release_time" tolvane PACK --rel
expect "verify" tolvane ve
expect "--jobs --json" tolvane verify --j
expect "--help" tolvane verify os.img --he
expect "loader.bin os.img outdir" tolvane verify ""
expect "os.img outdir" tolvane VERIFY --jobs 2 loader.bin o
expect "" tolvane verify --jobs ""
expect "--sync" tolvane unpack --update_image x --s
expect "" tolvane build --x
expect "-" tolvane info --update_image -
expect "- loader.bin os.img outdir" tolvane unpack --update_image ""
expect "-" tolvane pack --output -
expect "--force" tolvane pack --f

echo "completion: $((checks - failures)) passed, $failures failed"
exit $((failures > 0))
