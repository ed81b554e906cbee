// The command line as a user meets it: usage, dispatch, help, version and parser errors.
#include <gtest/gtest.h>

#include "support/run_tool.hpp"
#include "support/scratch.hpp"

namespace tolvane::test {
namespace {

const std::string USAGE =
    "tolvane is a tool for generating and unpacking update.img\n"
    "generate update.img: tolvane pack [args..] //input 'tolvane pack --help' to get details\n"
    "unpack update.img: tolvane unpack [args..] //input 'tolvane unpack --help' to get details\n"
    "inspect update.img: tolvane info [args..] //input 'tolvane info --help' to get details\n"
    "verify update.img files: tolvane verify [args..] //input 'tolvane verify --help' to get "
    "details\n";

struct CliCase {
    std::vector<std::string> args;
    int status;
    std::string out;        // exact, or a substring when out_contains
    std::string err_start;  // the start of standard error ("" means it must be empty)
    std::string err_line = "";
    bool out_contains = false;
};

TEST(Cli, Dispatch) {
    const CliCase cases[] = {
        {{}, 0, USAGE, ""},
        {{"build"}, 2, "invalid build command\n" + USAGE, ""},
        {{"--help"}, 2, "invalid --help command\n" + USAGE, ""},
        {{"Unpack", "--version"}, 0, "tolvane unpack v1.1\n", ""},
        {{"PACK", "--vers"}, 0, "tolvane pack v1.1\n", ""},
        {{"INFO", "--version"}, 0, "tolvane info v1.1\n", ""},
        {{"pack", "--help"}, 0, "\npack update.img tool\n", "", "", true},
        {{"unpack", "-h"}, 0, "  --update_image UPDATE_IMAGE\n", "", "", true},
        {{"pack", "--chip"},
         2,
         "",
         "usage: tolvane pack",
         "tolvane pack: error: argument --chip: expected one argument\n"},
        {{"pack", "--chip", "--loader", "L"},
         2,
         "",
         "usage: tolvane pack",
         "tolvane pack: error: argument --chip: expected one argument\n"},
        {{"unpack", "extra"},
         2,
         "",
         "usage: tolvane unpack",
         "tolvane unpack: error: unrecognized arguments: extra\n"},
        {{"pack", "--non_android_os", "--out", "x.img"},
         2,
         "",
         "usage: tolvane pack",
         "tolvane pack: error: the following arguments are required: --chip, --loader, "
         "--os_image\n"},
        {{"unpack"},
         2,
         "",
         "usage: tolvane unpack",
         "tolvane unpack: error: the following arguments are required: --update_image, --output\n"},
        {{"info", "--json"},
         2,
         "",
         "usage: tolvane info",
         "tolvane info: error: the following arguments are required: --update_image\n"},
        {{"Verify", "--version"}, 0, "tolvane verify v1.1\n", ""},
        {{"verify", "--help"},
         0,
         "usage: tolvane verify [-h] [--version] [--jobs JOBS] [--json] IMAGE [IMAGE ...]\n",
         "",
         "",
         true},
        {{"verify", "--json"},
         2,
         "",
         "usage: tolvane verify",
         "tolvane verify: error: the following arguments are required: IMAGE\n"},
        {{"verify", "--jobs", "0", "a.img"},
         2,
         "",
         "usage: tolvane verify",
         "tolvane verify: error: argument --jobs: invalid count '0': expected a whole number "
         "from 1\n"},
        {{"verify", "--jobs=-1", "a.img"},
         2,
         "",
         "usage: tolvane verify",
         "tolvane verify: error: argument --jobs: invalid count '-1': expected a whole number "
         "from 1\n"},
        {{"verify", "--jobs", "3x", "a.img"},
         2,
         "",
         "usage: tolvane verify",
         "tolvane verify: error: argument --jobs: invalid count '3x': expected a whole number "
         "from 1\n"},
        {{"verify", "--jobs", "99999999999", "a.img"},
         2,
         "",
         "usage: tolvane verify",
         "tolvane verify: error: argument --jobs: invalid count '99999999999': expected a whole "
         "number from 1\n"},
        {{"verify", "--jobs", "a.img"},
         2,
         "",
         "usage: tolvane verify",
         "tolvane verify: error: the following arguments are required: IMAGE\n"},
        {{"verify", "-", "a.img", "-"},
         2,
         "",
         "usage: tolvane verify",
         "tolvane verify: error: argument IMAGE: - may be given only once\n"},
        {{"verify", "a.img", "-j", "2"},
         2,
         "",
         "usage: tolvane verify",
         "tolvane verify: error: unrecognized arguments: -j\n"},
    };
    for (const CliCase& c : cases) {
        Scratch cwd;
        const RunResult result = run_tool(c.args, cwd.dir().string());
        std::string shown;
        for (const auto& a : c.args) {
            shown += a + " ";
        }
        EXPECT_EQ(result.status, c.status) << shown;
        if (c.out_contains) {
            EXPECT_NE(result.out.find(c.out), std::string::npos) << shown << "\n" << result.out;
        } else {
            EXPECT_EQ(result.out, c.out) << shown;
        }
        EXPECT_TRUE(result.err.starts_with(c.err_start)) << shown << "\n" << result.err;
        if (c.err_start.empty()) {
            EXPECT_EQ(result.err, "") << shown;
        }
        EXPECT_TRUE(result.err.ends_with(c.err_line)) << shown << "\n" << result.err;
        // Nothing is read or written on these paths.
        EXPECT_TRUE(cwd.entries().empty()) << shown;
    }
}

}  // namespace
}  // namespace tolvane::test
