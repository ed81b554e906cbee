#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The licence is stated everywhere: LICENSE is the MIT licence with the project's copyright
# line, and every source file the repository tracks (code, scripts, CMake files, the Debian
# packaging's scripts) names it with an SPDX line in its first three lines.
#   licence_test.sh SOURCE_DIRECTORY
set -euo pipefail
cd "$1"
grep -qx 'MIT License' LICENSE && grep -qx 'Copyright (c) 2026-2027 tolvane developers' LICENSE ||
    { echo "LICENSE is not the MIT licence of the tolvane developers"; exit 1; }
if ! git rev-parse --git-dir >/dev/null 2>&1; then
    echo "skipped: not a git checkout, so no list of the tracked files"
    exit 77
fi
missing=()
checked=0
while IFS= read -r -d '' file; do
    case $file in
        *.cpp | *.hpp | *.h | *.c | *.py | *.sh | *.cmake | *.in | *.js | *.mjs | *.rc | \
            CMakeLists.txt | */CMakeLists.txt | debian/rules | debian/tests/* | .ci/run) ;;
        scripts/* | bench/*) head -c 2 "$file" | grep -q '^#!' || continue ;;
        *) continue ;;
    esac
    [ "$file" != debian/tests/control ] || continue
    checked=$((checked + 1))
    head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT' || missing+=("$file")
done < <(git ls-files -z)
if [ ${#missing[@]} -gt 0 ]; then
    echo "no SPDX-License-Identifier line at the top of:"
    printf '  %s\n' "${missing[@]}"
    exit 1
fi
echo "LICENSE is the MIT licence; $checked source files name it"
