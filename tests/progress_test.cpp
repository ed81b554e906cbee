// SPDX-License-Identifier: MIT
// The progress line appears on a terminal, through a real pseudo-terminal made by script(1),
// and never when standard error is not a terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "support/host.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

constexpr std::uint64_t LARGE = 80ull * 1024 * 1024;  // over the 64 MiB threshold

TEST(Progress, ShownOnATerminalAndErasedWhenDone) {
    SKIP_IF_MISSING(missing_pseudo_terminal());
    const auto command = tool_command();
    if (command.size() != 1) {
        GTEST_SKIP() << "the terminal test runs the tool directly, not through a runner";
    }
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    const std::string os_image = scratch.write("os.img", android_package(4096, 1));
    std::filesystem::resize_file(os_image, LARGE);
    const std::string line =
        "cd " + scratch.dir().string() + " && " + command[0] +
        " pack --chip QV86 --loader loader.bin --os_image os.img --output update.img";
    const std::string shown = output_of("script -qfec '" + line + "' /dev/null");

    EXPECT_TRUE(std::regex_search(
        shown, std::regex("\r\033\\[Kwriting os\\.img +[0-9]+% [0-9.]+ MiB of 80\\.0 MiB, "
                          "[0-9.]+ MiB/s")))
        << shown;
    // pack's digest follows its copy, whose line shows the pace of both; info's has a line.
    const std::string checked =
        output_of("script -qfec 'cd " + scratch.dir().string() + " && " + command[0] +
                  " info --update_image update.img' /dev/null");
    EXPECT_NE(checked.find("\r\033[Kdigesting update.img"), std::string::npos) << checked;
    // Without the progress lines, the terminal shows exactly the usual lines.
    const std::string plain =
        std::regex_replace(shown, std::regex("\r\033\\[K([^\r\n]*MiB/s)?"), "");
    EXPECT_EQ(plain,
              "packing update.img start...\r\nwriting head...\r\nwriting loader.bin...\r\nwriting "
              "os.img...\r\n"
              "packing update.img ok.\r\n");

    // Not a terminal: nothing on standard error.
    const RunResult quiet = run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin",
                                      "--os_image", "os.img", "--output", "again.img"},
                                     scratch.dir().string());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace tolvane::test
