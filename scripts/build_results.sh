# SPDX-License-Identifier: MIT
# Sourced by the test scripts: one line per build with its result, listed at the end.
# begin_build NAME starts a build's steps; end_build [NOTE] marks it passed;
# print_build_results (from the EXIT trap) lists them all, the one under way as FAILED.
BUILD_RESULTS=()
CURRENT_BUILD=""
begin_build() {
    CURRENT_BUILD=$1
    echo "== $1"
}
end_build() {
    BUILD_RESULTS+=("$CURRENT_BUILD: passed${1:+, $1}")
    CURRENT_BUILD=""
}
print_build_results() {
    [ -z "$CURRENT_BUILD" ] || BUILD_RESULTS+=("$CURRENT_BUILD: FAILED")
    CURRENT_BUILD=""
    [ ${#BUILD_RESULTS[@]} -gt 0 ] || return 0
    echo "== builds"
    printf '%s\n' "${BUILD_RESULTS[@]}"
}
