// Each command with a standard output that cannot be written: a full device, or a pipe whose
// reader has gone. info's lines are its output, so it fails; the status never says more than
// was done.
#include <gtest/gtest.h>

#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

struct BrokenOutputCase {
    std::string name;
    std::vector<std::string> args;  // in a scratch directory holding update.img
    BrokenOutput output;
    int status;
    std::string err;
};

TEST(StandardOutput, InfoFailsWhenItsLinesCannotBeWritten) {
    SKIP_UNLESS_POSIX_TOOL();
    const std::vector<std::string> lines = {"info", "--update_image", "update.img"};
    const std::vector<std::string> json = {"info", "--update_image", "update.img", "--json"};
    const std::vector<std::string> missing = {"info", "--update_image", "none.img"};
    const std::string full = "cannot write standard output: No space left on device\n";
    const BrokenOutputCase cases[] = {
        {"lines to a full device", lines, BrokenOutput::full_device, 1, full},
        {"JSON to a full device", json, BrokenOutput::full_device, 1, full},
        {"a failure to a full device", missing, BrokenOutput::full_device, 1,
         "none.img is not exist.\n" + full},
    };
    for (const BrokenOutputCase& c : cases) {
        Scratch scratch;
        scratch.write("update.img", image_bytes(ImageParts{}));
        const RunResult result = run_tool_with_output(c.output, c.args, scratch.dir().string());
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
    }
}

}  // namespace
}  // namespace tolvane::test
