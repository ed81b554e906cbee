// SPDX-License-Identifier: MIT
#include "format/size_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cli/ascii_case.hpp"
#include "cli/progress.hpp"
#include "format/ascii_case.hpp"

namespace tolvane {
namespace {

// Checks size texts and ASCII case folding against fixed expectations. Rounding to one decimal
// must not move a size to the next unit: one byte under 1 MiB reads "1024.0 KiB", while 1 MiB
// itself reads "1.0 MiB".
TEST(SizeText, HumanSizeAtTheUnitBoundaries) {
    const struct {
        std::uint64_t bytes;
        std::string text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1024 * 1024 - 1, "1024.0 KiB"},
        {1024 * 1024, "1.0 MiB"},
        {8ull << 30, "8.0 GiB"},
        {~0ull, "16.0 EiB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
    }
}

TEST(SizeText, MebibytesStayInMiB) {
    EXPECT_EQ(mebibytes(0), "0.0 MiB");
    EXPECT_EQ(mebibytes(512 * 1024), "0.5 MiB");
    // This is 1.5 GiB, which human_size would show in a larger unit.
    EXPECT_EQ(mebibytes(1536.0 * 1024 * 1024), "1536.0 MiB");
}

// The rules' folding (chip names) and the command line's (command words, option names).
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
    for (const auto& [lower, upper] :
         {std::pair{&lower_case, &upper_case}, std::pair{&ascii_lower, &ascii_upper}}) {
        // '@', '[', '`' and '{' are the direct neighbours of A-Z and a-z, so a range one too wide
        // shows here.
        EXPECT_EQ(lower("QV918A-x_9@[`{"), "qv918a-x_9@[`{");
        EXPECT_EQ(upper("update_image@[`{"), "UPDATE_IMAGE@[`{");
        // The bytes from 0x80 up are UTF-8 for accented letters and must pass unchanged.
        EXPECT_EQ(lower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
        EXPECT_EQ(upper("\xC3\xA9t"), "\xC3\xA9T");
    }
}

}  // namespace
}  // namespace tolvane
