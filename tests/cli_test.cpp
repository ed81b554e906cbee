// SPDX-License-Identifier: MIT
// The command line as a user meets it: usage, dispatch, help, version and parser errors.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include "support/images.hpp"
#include "support/run_tool.hpp"
#include "support/scratch.hpp"

namespace tolvane::test {
namespace {

// Runs the built tool and compares its exit status, standard output and standard error with the
// expected text. The first two tests feed tables of argument lists through run_tool, each in its
// own scratch directory, and require that directory to stay empty. The last two pack a real image
// first, then run commands under ulimit -v to see that a shortage of memory ends in a plain line
// and status 1. USAGE is shared by the tables: it is the whole output of a bare call, the start of
// the top-level help and the tail of the answer to an invalid command.
const std::string USAGE =
    "tolvane is a tool for generating and unpacking update.img\n"
    "generate update.img: tolvane pack [args..] //input 'tolvane pack --help' to get details\n"
    "unpack update.img: tolvane unpack [args..] //input 'tolvane unpack --help' to get details\n"
    "change head fields of update.img: tolvane repack [args..] //input 'tolvane repack --help' "
    "to get details\n"
    "write one piece of update.img: tolvane extract [args..] //input 'tolvane extract --help' "
    "to get details\n"
    "inspect update.img: tolvane info [args..] //input 'tolvane info --help' to get details\n"
    "verify update.img files: tolvane verify [args..] //input 'tolvane verify --help' to get "
    "details\n";

// The top-level help: the usage text, then the commands and the top-level forms.
std::string top_level_help() {
    // Only the Windows tool lists /? in its help, in step with the Dispatch row that expects /? to
    // work there and to be an invalid command elsewhere. Both forms pad to the same column, since
    // the help is compared exactly.
    const std::string help_words = tool_is_windows() ? "  tolvane -h, --help, /?  show this help\n"
                                                     : "  tolvane -h, --help      show this help\n";
    return USAGE + "\ncommands: pack unpack repack extract info verify\n" + help_words +
           "  tolvane help COMMAND    show the options of COMMAND, as tolvane COMMAND --help\n"
           "  tolvane --version       show the version\n";
}

// One call of the tool and what it must answer. Standard error is pinned at its two ends only:
// err_start fixes the usage line and err_line the closing error line, so the option list between
// them can change without touching the table.
struct CliCase {
    std::vector<std::string> args;
    int status;
    std::string out;        // exact, or a substring when out_contains
    std::string err_start;  // the start of standard error ("" means it must be empty)
    // When left empty this checks nothing, since every string ends with the empty string. Rows
    // that expect silence rely on an empty err_start instead.
    std::string err_line = "";
    // Set for the rows that ask a command for its help, where out is one line picked from a longer
    // text.
    bool out_contains = false;
};

TEST(Cli, Dispatch) {
    const std::string help = top_level_help();
    // Several rows depend on how words are consumed. "--jobs a.img" takes a.img as the count, so
    // the complaint is the missing IMAGE and not a bad number. In "a.img -j 2" the 2 passes as
    // another image, so only -j is unrecognized. --vers is accepted as --version after a command
    // but is an invalid command word at the top level. HELP works in capitals, while -H is not
    // taken for -h.
    const CliCase cases[] = {
        {{}, 0, USAGE, ""},
        {{"build"}, 2, "invalid build command\n" + USAGE, ""},
        // The top level answers its own words exactly; every other word is a command word.
        {{"--help"}, 0, help, ""},
        {{"-h"}, 0, help, ""},
        {{"help"}, 0, help, ""},
        {{"HELP"}, 0, help, ""},
        {{"help", "--help"}, 0, help, ""},
        {{"--version"}, 0, "tolvane v1.2\n", ""},
        {{"--vers"}, 2, "invalid --vers command\n" + USAGE, ""},
        {{"-H"}, 2, "invalid -H command\n" + USAGE, ""},
        {{"-V"}, 2, "invalid -V command\n" + USAGE, ""},
        {{"help", "build"}, 2, "invalid build command\n" + USAGE, ""},
        {{"help", "pack", "extra"},
         2,
         "",
         "usage: tolvane help [COMMAND]\n",
         "tolvane: error: unrecognized arguments: extra\n"},
        {{"--version", "pack"},
         2,
         "",
         "usage: tolvane --version\n",
         "tolvane: error: unrecognized arguments: pack\n"},
        // Windows users expect /? to ask for help; elsewhere it is a word like any other.
        tool_is_windows() ? CliCase{{"/?"}, 0, help, ""}
                          : CliCase{{"/?"}, 2, "invalid /? command\n" + USAGE, ""},
        {{"Unpack", "--version"}, 0, "tolvane unpack v1.2\n", ""},
        {{"PACK", "--vers"}, 0, "tolvane pack v1.2\n", ""},
        {{"INFO", "--version"}, 0, "tolvane info v1.2\n", ""},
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
        {{"Verify", "--version"}, 0, "tolvane verify v1.2\n", ""},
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
        // An empty word names no output file: malformed, before anything is read.
        {{"pack", "--chip", "QV86", "--loader", "l.bin", "--os_image", "os.img", "--output", ""},
         2,
         "",
         "usage: tolvane pack",
         "tolvane pack: error: argument --output: expected a path, not an empty word\n"},
        {{"repack", "--update_image", "u.img", "--output="},
         2,
         "",
         "usage: tolvane repack",
         "tolvane repack: error: argument --output: expected a path, not an empty word\n"},
        {{"extract", "--update_image", "u.img", "--piece", "loader", "--output", ""},
         2,
         "",
         "usage: tolvane extract",
         "tolvane extract: error: argument --output: expected a path, not an empty word\n"},
        {{"verify", "a.img", "-j", "2"},
         2,
         "",
         "usage: tolvane verify",
         "tolvane verify: error: unrecognized arguments: -j\n"},
    };
    for (const CliCase& c : cases) {
        // A new directory for each row, so a file left by one call can neither feed the next one
        // nor be blamed on it.
        Scratch cwd;
        const RunResult result = run_tool(c.args, cwd.dir().string());
        // The arguments joined by spaces, printed with a failed check because the loop gives no
        // other sign of which row it was on.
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
        // An empty err_start matches any text here, which is why the next check is needed to hold
        // such rows to no error output at all.
        EXPECT_TRUE(result.err.starts_with(c.err_start)) << shown << "\n" << result.err;
        if (c.err_start.empty()) {
            EXPECT_EQ(result.err, "") << shown;
        }
        // Nothing may follow the expected line, so a row that gives err_line also shows that no
        // hint was added after the error.
        EXPECT_TRUE(result.err.ends_with(c.err_line)) << shown << "\n" << result.err;
        // Nothing is read or written on these paths.
        EXPECT_TRUE(cwd.entries().empty()) << shown;
    }
}

// A mistyped command word or option keeps its lines and status; a hint may follow on standard
// error: the word it was likely meant to be, or that options are written with underscores.
TEST(Cli, MistypedWordsGetAHintAfterTheirLines) {
    // The usage is spelled out in full because this test compares all of standard error, where
    // Dispatch looks only at its start and end.
    const std::string unpack_usage =
        "usage: tolvane unpack [-h] [--version] [--update_image UPDATE_IMAGE]\n"
        "                      [--output OUTPUT] [--sync]\n";
    const std::string info_usage =
        "usage: tolvane info [-h] [--version] [--update_image UPDATE_IMAGE] [--json]\n"
        "                    [--pack_args]\n";
    // There is no status field, as a hint never changes it: each row expects 2.
    struct HintCase {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    // The two kinds of mistake answer in different places. A wrong command word puts its line and
    // USAGE on standard output and leaves only the hint on standard error, while a wrong option
    // puts usage, error and hint together on standard error. Swapped letters count as near (pakc,
    // --jsno), a shortened option written with dashes is answered with its full name, and two
    // wrong options get their hints in the order they were typed.
    const HintCase cases[] = {
        {{"pakc"}, "invalid pakc command\n" + USAGE, "did you mean pack?\n"},
        {{"PAKC"}, "invalid PAKC command\n" + USAGE, "did you mean pack?\n"},
        {{"unpak"}, "invalid unpak command\n" + USAGE, "did you mean unpack?\n"},
        {{"verfiy", "a.img"}, "invalid verfiy command\n" + USAGE, "did you mean verify?\n"},
        {{"help", "infoo"}, "invalid infoo command\n" + USAGE, "did you mean info?\n"},
        // Too far from every command, or as near to two: no guess.
        {{"build"}, "invalid build command\n" + USAGE, ""},
        {{"pck"}, "invalid pck command\n" + USAGE, "did you mean pack?\n"},
        {{"x"}, "invalid x command\n" + USAGE, ""},
        {{"--update-image"}, "invalid --update-image command\n" + USAGE, ""},
        {{"unpack", "--update-image", "u.img", "--output", "out"},
         "",
         unpack_usage + "tolvane unpack: error: unrecognized arguments: --update-image u.img\n"
                        "options are written with underscores: --update_image\n"},
        {{"unpack", "--update-image=u.img", "--output", "out"},
         "",
         unpack_usage + "tolvane unpack: error: unrecognized arguments: --update-image=u.img\n"
                        "options are written with underscores: --update_image\n"},
        {{"info", "--update-im", "u.img"},
         "",
         info_usage + "tolvane info: error: unrecognized arguments: --update-im u.img\n"
                      "options are written with underscores: --update_image\n"},
        {{"info", "--jsno", "--update_image", "u.img"},
         "",
         info_usage + "tolvane info: error: unrecognized arguments: --jsno\n"
                      "did you mean --json?\n"},
        {{"info", "--pack-args", "--update_imgae=u.img"},
         "",
         info_usage +
             "tolvane info: error: unrecognized arguments: --pack-args --update_imgae=u.img\n"
             "options are written with underscores: --pack_args\n"
             "did you mean --update_image?\n"},
        {{"info", "--colour", "--update_image", "u.img"},
         "",
         info_usage + "tolvane info: error: unrecognized arguments: --colour\n"},
    };
    for (const HintCase& c : cases) {
        Scratch cwd;
        const RunResult result = run_tool(c.args, cwd.dir().string());
        std::string shown;
        for (const auto& a : c.args) {
            shown += a + " ";
        }
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_EQ(result.out, c.out) << shown;
        // An exact comparison, so the rows without a hint, such as --colour, fail if the tool
        // starts guessing.
        EXPECT_EQ(result.err, c.err) << shown;
        // Some rows name an output directory, and it must not be created when the arguments are
        // refused.
        EXPECT_TRUE(cwd.entries().empty()) << shown;
    }
}

// help COMMAND is COMMAND --help, in any letter case, and so is --help COMMAND.
TEST(Cli, HelpForACommandIsItsOwnHelp) {
    for (const std::string command : {"pack", "unpack", "info", "verify"}) {
        const RunResult own = run_tool({command, "--help"});
        ASSERT_EQ(own.status, 0) << command;
        // Without this check the comparisons below would also pass if each form printed the same
        // general help, so the text must first be shown to belong to this command.
        ASSERT_TRUE(own.out.starts_with("usage: tolvane " + command + " ")) << own.out;
        // The first element spells out its type because the type of the list is deduced from it;
        // the bare braces after it are then converted to that type.
        for (const std::vector<std::string>& words : {std::vector<std::string>{"help", command},
                                                      {"Help", command},
                                                      {"--help", command},
                                                      {"-h", command}}) {
            const RunResult asked = run_tool(words);
            EXPECT_EQ(asked.status, 0) << words[0] << " " << command;
            EXPECT_EQ(asked.out, own.out) << words[0] << " " << command;
            EXPECT_EQ(asked.err, "") << words[0] << " " << command;
        }
    }
}

// Under a small address-space limit every command either runs or fails with a line and
// status 1, leaving no temporary behind: never an abort with an uncaught std::bad_alloc.
TEST(Cli, TooLittleMemoryIsALineAndStatusOne) {
    SKIP_UNLESS_POSIX_TOOL();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#else
    Scratch scratch;
    scratch.write("loader.bin", pattern(3000, 2));
    scratch.write("os.img", android_package(70000, 1));
    // unpack is given this directory as its output, and every round of the loop below uses it
    // again.
    std::filesystem::create_directory(scratch.path("out"));
    // The list stops at --output so that each use can append its own file name.
    const std::vector<std::string> pack = {"pack",       "--chip",     "QV86",   "--loader",
                                           "loader.bin", "--os_image", "os.img", "--output"};
    std::vector<std::string> pack_image = pack;
    pack_image.push_back("update.img");
    // Packed without a limit, so the commands below have a complete image to read and their
    // failures can only come from the limit.
    ASSERT_EQ(run_tool(pack_image, scratch.dir().string()).status, 0);
    // This is the pack command once more, not the repack command. It writes new.img so that a run
    // cut short by the limit cannot disturb update.img, which the other three commands read.
    std::vector<std::string> repack = pack;
    repack.push_back("new.img");
    const std::vector<std::vector<std::string> > commands = {
        repack,
        {"info", "--update_image", "update.img"},
        {"verify", "--jobs", "8", "update.img", "update.img", "update.img"},
        {"unpack", "--update_image", "update.img", "--output", "out"},
    };
    int out_of_memory = 0;
    // Fine steps: each limit fails a different allocation, and a crash hides between them.
    for (int limit_kib = 11000; limit_kib <= 20000; limit_kib += 250) {
        for (const std::vector<std::string>& args : commands) {
            const std::string shown = args[0] + " under ulimit -v " + std::to_string(limit_kib);
            // The limit is set in a shell, and exec then replaces that shell with the tool, which
            // inherits the limit and hands back its own exit status. The second "bash" only fills
            // $0, so that the words after it become "$@".
            const RunResult result = run_tool_through(
                {"bash", "-c", "ulimit -v " + std::to_string(limit_kib) + " && exec \"$@\"",
                 "bash"},
                args, scratch.dir().string());
            // Too little even to start: the dynamic loader says so before the tool runs.
            if ((result.status == 127 &&
                 result.err.find("error while loading shared libraries") != std::string::npos) ||
                result.err == "cannot allocate TLS data structures for initial thread\n") {
                // Such a run says nothing about how the tool handles a failed allocation, so it is
                // neither checked nor counted.
                continue;
            }
            // An abort ends the process by a signal and would show up as some other status.
            EXPECT_TRUE(result.status == 0 || result.status == 1) << shown << ": " << result.err;
            // The message for a lack of memory belongs on standard output. Text here would come
            // from something else, such as the runtime reporting an uncaught exception.
            EXPECT_EQ(result.err, "") << shown;
            if (result.out.ends_with("cannot allocate memory\n")) {
                ++out_of_memory;
            }
            // Checked after successful runs as well as failed ones, and after each run, so a
            // leftover is reported with the command and limit that caused it.
            for (const std::string& entry : scratch.entries()) {
                EXPECT_EQ(entry.find(".tolvane-"), std::string::npos) << shown << ": " << entry;
            }
        }
    }
    // If every run succeeded or was skipped, the checks above would pass without having met a
    // shortage. This fails the test when the limits no longer fall in the useful range.
    EXPECT_GT(out_of_memory, 0) << "no limit ran out of memory: the test shows nothing";
#endif
}

// Under an address-space limit each line says what is true: a decoder the system gives too
// little memory says so (not that the stream needs more than the decoders' ceiling), verify
// agrees with info, and verify of many images at once keeps a line per image.
TEST(Cli, UnderAnAddressSpaceLimitEachLineIsTrue) {
    SKIP_UNLESS_POSIX_TOOL();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#else
    // The compressed images are made with the system's own xz and gzip, so the test is skipped on
    // a machine that lacks either of them.
    if (std::system("command -v xz >/dev/null 2>&1 && command -v gzip >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs xz and gzip";
    }
    Scratch scratch;
    scratch.write("loader.bin", pattern(3000, 2));
    scratch.write("os.img", android_package(70000, 1));
    const std::string dir = scratch.dir().string();
    ASSERT_EQ(run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img",
                        "--output", "u.img"},
                       dir)
                  .status,
              0);
    // xz -9 takes a 64 MiB dictionary, whatever the size of the image.
    ASSERT_EQ(run_shell("xz -9 -T1 -k u.img && mkdir many && for i in $(seq 1 30); do cp u.img "
                        "many/$i.img; done && for i in $(seq 1 10); do gzip -c u.img > "
                        "many/z$i.img.gz; done",
                        dir)
                  .status,
              0);
    // The limit is set in the shell that runs this one command, so neither the test process nor
    // the next call is bound by it. $TOLVANE is left for that shell to expand.
    const auto limited = [&](int limit_kib, const std::string& command) {
        return run_shell("ulimit -v " + std::to_string(limit_kib) + " && $TOLVANE " + command, dir);
    };
    const std::string no_memory = "cannot allocate the memory to decode the xz data";
    for (const std::string command : {"info --update_image u.img.xz", "verify u.img.xz",
                                      "unpack --update_image u.img.xz "
                                      "--output many"}) {
        // 40000 KiB is about 39 MiB, less than the 64 MiB dictionary alone, so the decoder cannot
        // get its memory whatever else the tool uses.
        const RunResult result = limited(40000, command);
        EXPECT_EQ(result.status, 1) << command << "\n" << result.out << result.err;
        EXPECT_NE(result.out.find(no_memory), std::string::npos) << command << "\n" << result.out;
        // This is the wording for a stream that exceeds the decoders' own ceiling, which would be
        // untrue here: the system refused the memory, not the tool.
        EXPECT_EQ(result.out.find("needs more than"), std::string::npos) << command;
    }
    // The rest needs the address space in use, which only Linux's /proc tells.
    if (!TOLVANE_LINUX_CALLS) {
        // The skip leaves the test at this point, but the checks above have already run and can
        // still fail it.
        GTEST_SKIP() << "the portable POSIX build cannot tell the address space in use: the "
                        "decoder's line was tested";
    }
    // Room for one decoder: info and verify agree.
    const RunResult info = limited(150000, "info --update_image u.img.xz");
    const RunResult verify = limited(150000, "verify u.img.xz");
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_TRUE(verify.out.starts_with("u.img.xz: ok\n")) << verify.out;
    // Forty images at 64 jobs: a line for each, then the summary.
    const RunResult many = limited(60000, "verify --jobs 64 many/*");
    EXPECT_EQ(many.status, 0) << many.out << many.err;
    EXPECT_TRUE(many.out.ends_with(
        "\n40 images: 40 ok, 0 mismatch, 0 unchecked, 0 not update images, 0 unreadable\n"))
        << many.out;
    // 40 image lines and one summary make 41. Together with the summary checked above, this shows
    // that no image lost its line or gained a second one when memory was short.
    EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 41) << many.out;
#endif
}

}  // namespace
}  // namespace tolvane::test
