#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The version is one everywhere a user reads it: CMakeLists.txt's project(), the first heading
# of CHANGELOG.md, the first entry of debian/changelog (less the Debian revision) and the
# Python package's metadata; and the licence is in that metadata.
#   changelog_test.sh SOURCE_DIRECTORY PYTHON3
set -euo pipefail
source=$1 python=$2
project=$(sed -n 's/^project(tolvane VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
changes=$(sed -n 's/^## \([0-9][0-9.]*\)\( .*\)\{0,1\}$/\1/p' "$source/CHANGELOG.md" | head -1)
debian=$(sed -n '1s/^tolvane (\([^)-]*\)-[^)]*) .*/\1/p' "$source/debian/changelog")
# The metadata the Python package's build backend writes into the wheel.
metadata=$(cd "$source" && PYTHONPATH=python/backend "$python" -B -c '
import os, tolvane_wheel
text, licence_files = tolvane_wheel._metadata(tolvane_wheel._read_project())
fields = dict(line.split(": ", 1) for line in text.split("\n\n")[0].splitlines())
print(fields["Version"], fields.get("License", "none"), *[os.path.basename(f) for f in licence_files])')
licence=${metadata#* }
metadata=${metadata%% *}
echo "CMakeLists.txt $project, CHANGELOG.md $changes, debian/changelog $debian, Python package $metadata"
[ -n "$project" ] && [ "$project" = "$changes" ] && [ "$project" = "$debian" ] && [ "$project" = "$metadata" ] ||
    { echo "the versions disagree"; exit 1; }
[ "$licence" = "MIT LICENSE" ] || { echo "the Python package's licence and licence files: $licence"; exit 1; }
grep -q '^MIT License' "$source/LICENSE"
grep -q '^License: MIT' "$source/debian/copyright" ||
    { echo "debian/copyright states no MIT licence"; exit 1; }
echo "one version, and the MIT licence in the Python metadata and the Debian copyright"
