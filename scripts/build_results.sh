# SPDX-License-Identifier: MIT
# Sourced by the test scripts: one line per build with its result, its wall time and the
# processor time it took (user and system, of every process it waited for), listed at the end.
# begin_build NAME starts a build's steps; end_build [NOTE] marks it passed;
# print_build_results (from the EXIT trap) lists them all, the one under way as FAILED.
BUILD_RESULTS=()
CURRENT_BUILD=""

# cpu_now: CPU_NOW, the processor seconds this shell and the children it has waited for have
# used (read without a subshell, whose own count would start at nothing).
cpu_now() {
    local stat fields
    CPU_NOW=0
    read -r stat <"/proc/$BASHPID/stat" || return 0
    # The fields after the command's name, which is in parentheses and may hold spaces.
    read -r -a fields <<<"${stat##*) }"
    CPU_NOW=$(((fields[11] + fields[12] + fields[13] + fields[14]) / CLOCK_TICKS))
}
CLOCK_TICKS=$(getconf CLK_TCK)
# spent SINCE_SECONDS SINCE_CPU: SPENT, "W s, C CPU-s" from those marks to now.
spent() {
    cpu_now
    SPENT="$((SECONDS - $1)) s, $((CPU_NOW - $2)) CPU-s"
}

begin_build() {
    CURRENT_BUILD=$1
    BUILD_STARTED=$SECONDS
    cpu_now
    BUILD_CPU_STARTED=$CPU_NOW
    echo "== $1"
}
end_build() {
    spent "$BUILD_STARTED" "$BUILD_CPU_STARTED"
    BUILD_RESULTS+=("$CURRENT_BUILD: passed, ${1:+$1, }$SPENT")
    CURRENT_BUILD=""
}
print_build_results() {
    if [ -n "$CURRENT_BUILD" ]; then
        spent "$BUILD_STARTED" "$BUILD_CPU_STARTED"
        BUILD_RESULTS+=("$CURRENT_BUILD: FAILED, $SPENT")
    fi
    CURRENT_BUILD=""
    [ ${#BUILD_RESULTS[@]} -gt 0 ] || return 0
    echo "== builds"
    printf '%s\n' "${BUILD_RESULTS[@]}"
}

# TOLVANE_TEST_LEAVE_OUT: words, each naming a part of a test script's run that its caller
# leaves out (CI on a small machine chooses them, and says why). leave_out_words WORD...
# refuses a word the script does not know, so that nothing is left out by a typing error;
# leaves_out WORD NAME is true when WORD is among them, and lists NAME as left out.
leave_out_words() {
    local word known
    for word in ${TOLVANE_TEST_LEAVE_OUT:-}; do
        for known in "$@"; do
            [ "$word" != "$known" ] || continue 2
        done
        echo "TOLVANE_TEST_LEAVE_OUT: '$word' is none of: $*" >&2
        return 1
    done
}
leaves_out() {
    case " ${TOLVANE_TEST_LEAVE_OUT:-} " in
        *" $1 "*)
            echo "== $2: left out (TOLVANE_TEST_LEAVE_OUT has $1)"
            BUILD_RESULTS+=("$2: left out (TOLVANE_TEST_LEAVE_OUT has $1)")
            return 0
            ;;
    esac
    return 1
}
