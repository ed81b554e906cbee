#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The command line is to be a client of the public headers (include/tolvane/) alone. Each
# include of a header of the layers below that it still has is a gap in the public interface,
# listed here with what it is for; a new one, or one listed that is gone, fails this test, so
# that the list only shrinks and says what is left.
#   cli_includes_test.sh SOURCE_DIRECTORY
set -euo pipefail
cd "$1/src/cli"

# FILE HEADER: what the command line takes from it that the library does not give.
allowed=$(sed 's/ *#.*//; /^$/d' <<'LIST'
LIST
)
allowed=$(LC_ALL=C sort <<<"$allowed")
found=$(grep -Ho '^#include "[^"]*"' ./*.cpp ./*.hpp | sed 's|^\./||; s/:#include "/ /; s/"$//' |
    awk '$2 !~ /^(cli|tolvane)\//' | LC_ALL=C sort)
new=$(LC_ALL=C comm -13 <(echo "$allowed") <(echo "$found"))
gone=$(LC_ALL=C comm -23 <(echo "$allowed") <(echo "$found"))
if [ -n "$new" ]; then
    echo "src/cli includes headers of the layers below that the library's public headers should"
    echo "give instead (add what it needs to include/tolvane/, or list it in $0 with why):"
    sed 's/^/  /' <<<"$new"
fi
if [ -n "$gone" ]; then
    echo "listed in $0 but no longer included; take them off the list:"
    sed 's/^/  /' <<<"$gone"
fi
[ -z "$new" ] && [ -z "$gone" ] || exit 1
echo "src/cli: $(grep -c . <<<"$found" || true) includes of the layers below, all listed"
