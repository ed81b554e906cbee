// SPDX-License-Identifier: MIT
// The host-neutral rules of replacement files: the temporary name beside the target, how it is
// recognised, and the names Windows takes for devices.
#include <gtest/gtest.h>

#include "files/replacement_file.hpp"

namespace tolvane {
namespace {

// Fixes three string rules with tables of literal names: how a temporary name is built from a
// destination, which names are taken for such temporaries, and which paths Windows opens as a
// device. The builder and the recogniser depend on each other, because results of
// temporary_name_for are fed to is_temporary_name, so a change of form has to reach both. The two
// device tests form a pair, one with paths that must be caught and one with near misses.
TEST(TemporaryName, StandsBesideTheTargetInItsDirectory) {
    struct Case {
        std::string destination;
        std::string_view separators;
        std::string expected;
    };
    // The separators are an argument, so Windows rules can be checked on another host. With "/"
    // alone the backslash is an ordinary character and the dot goes before "out"; with
    // WINDOWS_DIRECTORY_ENDS it goes after the backslash.
    const Case cases[] = {
        {"update.img", "/", ".update.img.tolvane-7-0.tmp"},
        {"out/update.img", "/", "out/.update.img.tolvane-7-0.tmp"},
        {"out\\update.img", "/", ".out\\update.img.tolvane-7-0.tmp"},
        {"out\\update.img", WINDOWS_DIRECTORY_ENDS, "out\\.update.img.tolvane-7-0.tmp"},
        {"a/b\\update.img", WINDOWS_DIRECTORY_ENDS, "a/b\\.update.img.tolvane-7-0.tmp"},
        // Drive-relative: the file in the current directory of drive C:, not a stream of ".C".
        {"C:u.img", WINDOWS_DIRECTORY_ENDS, "C:.u.img.tolvane-7-0.tmp"},
        {"C:\\u.img", WINDOWS_DIRECTORY_ENDS, "C:\\.u.img.tolvane-7-0.tmp"},
        {"\\\\?\\C:\\dir\\u.img", WINDOWS_DIRECTORY_ENDS, "\\\\?\\C:\\dir\\.u.img.tolvane-7-0.tmp"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(temporary_name_for(c.destination, c.separators, 7, 0), c.expected)
            << c.destination;
    }
    EXPECT_EQ(temporary_name_for("u.img", "/", 12345, 3), ".u.img.tolvane-12345-3.tmp");
}

// The sweep of stale temporaries removes only names of this form; every name that
// temporary_name_for gives has it, shortened ones included.
TEST(TemporaryName, IsRecognisedAndNothingElseIs) {
    for (const std::string& name :
         {temporary_name_for("u.img", "/", 12345, 3), temporary_name_for("", "/", 1, 0),
          temporary_name_for(std::string(300, 'x'), "/", 4194304, 99),
          std::string(".a.b.tolvane-1-2.tmp")}) {
        EXPECT_TRUE(is_temporary_name(name)) << name;
    }
    // Most names break one part of the form: the leading dot, a number, the case of the ending, or
    // the end itself. In ".tolvane-1-0.tmp" one dot cannot serve as both the leading dot and the
    // marker's own.
    for (const char* name :
         {"u.img.tolvane-1-0.tmp", ".u.img.tolvane-1-0.tmp.orig", ".u.img.tolvane--0.tmp",
          ".u.img.tolvane-1-.tmp", ".u.img.tolvane-x-0.tmp", ".u.img.tolvane-1-0.TMP", ".u.img.tmp",
          ".tolvane-1-0.tmp", "tolvane-1-0.tmp", ""}) {
        EXPECT_FALSE(is_temporary_name(name)) << name;
    }
}

TEST(WindowsDeviceName, ReservedNamesInEveryForm) {
    // Case, a trailing colon, dots and spaces, and everything from the first dot on make no
    // difference. The bytes C2 B9 and C2 B3 are superscript 1 and 3 in UTF-8, which Windows takes
    // as port digits.
    for (const char* path : {"NUL",
                             "nul",
                             "Nul",
                             "CON",
                             "PRN",
                             "AUX",
                             "aux.img",
                             "AUX.tar.gz",
                             "COM1",
                             "com9.bin",
                             "LPT1",
                             "lpt5.img",
                             "NUL.",
                             "nul...",
                             "nul ",
                             "nul  .img",
                             "con:",
                             "dir/NUL",
                             "dir\\con.txt",
                             "C:nul",
                             "C:\\dir\\aux.img",
                             "\\\\.\\COM3",
                             "CONIN$",
                             "conout$.x",
                             "COM\xc2\xb9",
                             "lpt\xc2\xb3.img"}) {
        EXPECT_TRUE(is_windows_device_name(path)) << path;
    }
}

TEST(WindowsDeviceName, OrdinaryNamesThatLookLikeOne) {
    for (const char* path : {"update.img", "console.img", "nul_.img", "COM0", "COM10", "lpt",
                             "LPT0.img", "auxx", "null", "nul/update.img", "CON\\update.img",
                             ".nul", "a.nul", "COM\xc2\xb4", "\\\\?\\C:\\dir\\nul", ""}) {
        EXPECT_FALSE(is_windows_device_name(path)) << path;
    }
}

}  // namespace
}  // namespace tolvane
