// SPDX-License-Identifier: MIT
// What a test needs of the machine beyond the tool, asked of the machine itself: each returns
// the reason a test must skip, or nothing when the machine has it. Containers and chroots
// often mount no /proc or /dev/pts.
#pragma once

#include <optional>
#include <string>

namespace tolvane::test {

// /dev/stdin, /dev/stdout and /dev/fd/N (process substitution): links into /proc/self/fd.
std::optional<std::string> missing_descriptor_names();
// The mount table, /proc/self/mountinfo: the tool reads the type of a FUSE file system there.
std::optional<std::string> missing_mount_table();
// A pseudo-terminal made by script(1): the program, and a /dev/pts to make it in.
std::optional<std::string> missing_pseudo_terminal();

#define SKIP_IF_MISSING(missing)                  \
    do {                                          \
        if (const auto why_missing = (missing)) { \
            GTEST_SKIP() << *why_missing;         \
        }                                         \
    } while (false)

}  // namespace tolvane::test
