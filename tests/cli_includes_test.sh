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
command_mains.cpp commands/info.hpp           # inspect_update_image (info's Unreadable), pack_args_at
command_mains.cpp files/file_identity.hpp     # the identity of a standard stream
command_mains.cpp files/interrupt_cleanup.hpp # the interrupt cleanup
command_mains.cpp files/paths.hpp             # resolved_drive_relative (Windows)
command_mains.cpp files/stream_source.hpp     # STANDARD_STREAM, what standard output is
command_mains.cpp format/release_time.hpp     # the packing time as info shows it
command_mains.cpp format/size_text.hpp        # human_size
command_mains.hpp commands/failure.hpp        # Outcome
command_options.cpp files/file_identity.hpp   # verify: one stream named twice
command_options.cpp format/release_time.hpp   # read_release_time, SOURCE_DATE_EPOCH
command_options.cpp jobs/threads.hpp          # usable_processors, verify's default --jobs
dispatch.cpp copy/md5.hpp                     # md5_without_host_configuration (the program's own)
dispatch.cpp format/ascii_case.hpp            # command words in any letter case
event_lines.cpp commands/image_check.hpp      # the digest's word in verify's lines
main.cpp files/interrupt_cleanup.hpp          # Windows: the console control handler
main.cpp files/native.hpp                     # Windows: narrow(), a word that is not Unicode
main.cpp files/standard_descriptors.hpp       # guard_standard_descriptors
main.cpp jobs/threads.hpp                     # address_space_left, for malloc's arenas
option_parser.cpp format/ascii_case.hpp       # option names in any letter case
output.cpp files/console.hpp                  # the Windows console's UTF-16
output.cpp files/interrupt_cleanup.hpp        # ending the run with the temporaries removed
output.cpp files/standard_descriptors.hpp     # the standard streams
progress.cpp files/console.hpp                # whether standard error is a terminal
progress.cpp format/size_text.hpp             # human_size
suggestion.cpp format/ascii_case.hpp          # hints in any letter case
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
echo "src/cli: $(wc -l <<<"$found") includes of the layers below, all listed"
