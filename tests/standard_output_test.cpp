// SPDX-License-Identifier: MIT
// Each command with a standard output that cannot be written: a full device, or a pipe whose
// reader has gone. The lines of info and verify, and the help and version text, are the output of
// those calls, so they fail; pack and unpack write files, so they finish them and the status tells
// whether the files are there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

const std::vector<std::string> PACK = {"pack",     "--chip",         "QV86",
                                       "--loader", "loader.bin",     "--os_image",
                                       "os.img",   "--release_time", "2026-01-02T03:04:05"};

std::vector<std::string> pack_to(const std::string& output, const std::string& chip = "QV86") {
    std::vector<std::string> args = PACK;
    args[2] = chip;
    args.insert(args.end(), {"--output", output});
    return args;
}

struct BrokenOutputCase {
    std::string name;
    std::vector<std::string> args;  // in a scratch directory with the files below
    BrokenOutput output;
    int status;
    std::string err;
    std::vector<std::string> made;  // the files the command leaves, relative to the scratch
};

TEST(StandardOutput, CommandsWithAnUnwritableStandardOutput) {
    SKIP_UNLESS_POSIX_TOOL();
    const ImageParts parts;
    const Bytes loader = pattern(100, 2);
    const Bytes os_image = android_package(300, 1);
    Scratch reference;
    reference.write("loader.bin", loader);
    reference.write("os.img", os_image);
    ASSERT_EQ(run_tool(pack_to("update.img"), reference.dir().string()).status, 0);
    const std::map<std::string, Bytes> contents = {
        {"new.img", read_file(reference.path("update.img"))},
        {"out/boot.bin", parts.loader},
        {"out/firmware.img", parts.os_image},
        {"out/md5.bin", parts.trailer},
    };

    const std::vector<std::string> lines = {"info", "--update_image", "update.img"};
    const std::vector<std::string> json = {"info", "--update_image", "update.img", "--json"};
    const std::vector<std::string> missing = {"info", "--update_image", "none.img"};
    // Images that pass, so that only standard output can fail verify.
    const std::vector<std::string> verify = {"verify", "sound.img", "sound.img"};
    const std::vector<std::string> unpack = {"unpack", "--update_image", "update.img", "--output",
                                             "out"};
    const std::vector<std::string> pieces = {"out/boot.bin", "out/firmware.img", "out/md5.bin"};
    const std::string full = "cannot write standard output: No space left on device\n";
    std::vector<BrokenOutputCase> cases = {
        {"info lines to a full device", lines, BrokenOutput::full_device, 1, full, {}},
        {"info JSON to a full device", json, BrokenOutput::full_device, 1, full, {}},
        {"info failure to a full device",
         missing,
         BrokenOutput::full_device,
         1,
         "none.img is not exist.\n" + full,
         {}},
        // The reader chose to stop: the status tells, a message would only be noise.
        {"info lines to a closed pipe", lines, BrokenOutput::closed_pipe, 1, "", {}},
        {"info JSON to a closed pipe", json, BrokenOutput::closed_pipe, 1, "", {}},
        {"verify to a full device", verify, BrokenOutput::full_device, 1, full, {}},
        {"verify to a closed pipe", verify, BrokenOutput::closed_pipe, 1, "", {}},
        {"pack to a closed pipe",
         pack_to("new.img"),
         BrokenOutput::closed_pipe,
         0,
         "",
         {"new.img"}},
        {"pack to a full device",
         pack_to("new.img"),
         BrokenOutput::full_device,
         0,
         "",
         {"new.img"}},
        // The reason for a failure is not lost with standard output.
        {"pack failure to a closed pipe",
         pack_to("new.img", "QV1"),
         BrokenOutput::closed_pipe,
         1,
         "invalid chip ['QV1']\n",
         {}},
        {"unpack to a closed pipe", unpack, BrokenOutput::closed_pipe, 0, "", pieces},
        {"unpack to a full device", unpack, BrokenOutput::full_device, 0, "", pieces},
    };
    // Help and version text is the output of these calls, as the lines are info's.
    const std::vector<std::vector<std::string>> texts = {
        {},
        {"--help"},
        {"-h"},
        {"help"},
        {"help", "pack"},
        {"--version"},
        {"pack", "--help"},
        {"pack", "--version"},
        {"unpack", "--help"},
        {"unpack", "--version"},
        {"info", "--help"},
        {"info", "--version"},
        {"verify", "--help"},
        {"verify", "--version"},
    };
    for (const std::vector<std::string>& words : texts) {
        std::string name = "tolvane";
        for (const std::string& word : words) {
            name += " " + word;
        }
        cases.push_back(
            {name + " to a full device", words, BrokenOutput::full_device, 1, full, {}});
        cases.push_back({name + " to a closed pipe", words, BrokenOutput::closed_pipe, 1, "", {}});
    }
    for (const BrokenOutputCase& c : cases) {
        Scratch scratch;
        scratch.write("update.img", image_bytes(parts));
        scratch.write("loader.bin", loader);
        scratch.write("os.img", os_image);
        scratch.write("sound.img", contents.at("new.img"));
        std::filesystem::create_directory(scratch.path("out"));
        const RunResult result = run_tool_with_output(c.output, c.args, scratch.dir().string());
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
        std::vector<std::string> left = Scratch::entries_of(scratch.path("out"));
        for (std::string& name : left) {
            name = "out/" + name;
        }
        for (const std::string& name : scratch.entries()) {
            if (name != "out" && name != "update.img" && name != "loader.bin" && name != "os.img" &&
                name != "sound.img") {
                left.push_back(name);
            }
        }
        std::ranges::sort(left);
        EXPECT_EQ(left, c.made) << c.name;
        for (const std::string& name : c.made) {
            EXPECT_EQ(read_file(scratch.path(name)), contents.at(name)) << c.name << ": " << name;
        }
    }
}

// As a user types it: the first line is shown, the image is still made, and the pack's status
// says so. Large enough that the last line comes long after head has gone.
TEST(StandardOutput, PackIntoHeadFinishesTheImage) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    const Bytes os_image = android_package(64 * 1024 * 1024, 1);
    scratch.write("os.img", os_image);
    const RunResult result =
        run_tool_through({"bash", "-c", "\"$@\" | head -1; exit ${PIPESTATUS[0]}", "bash"},
                         pack_to("update.img"), scratch.dir().string());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "packing update.img start...\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img", "update.img"}));
    EXPECT_EQ(read_file(scratch.path("update.img")).size(), 102 + 100 + os_image.size() + 32);
}

// Standard descriptors the caller closed: a file the command opens must not take their
// number, so progress lines never land in an image and "-" never reads another input again.
TEST(StandardOutput, ClosedStandardDescriptorsStayClosed) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100, 2));
    scratch.write("os.img", android_package(300, 1));
    ASSERT_EQ(run_tool(pack_to("update.img"), scratch.dir().string()).status, 0);
    const Bytes image = read_file(scratch.path("update.img"));
    std::string pack_to_standard_output = "$TOLVANE";
    for (const std::string& word : pack_to("-")) {
        pack_to_standard_output += " " + word;
    }
    struct ClosedCase {
        std::string script;
        int status;
        std::string out;
    };
    const ClosedCase cases[] = {
        {pack_to_standard_output + " 2>&- > s.img; cmp s.img update.img", 0, ""},
        {"$TOLVANE verify update.img - <&-", 1,
         "update.img: ok\n-: cannot read: Bad file descriptor\n"
         "2 images: 1 ok, 0 mismatch, 0 unchecked, 0 not update images, 1 unreadable\n"},
        {"$TOLVANE info --update_image - <&-", 1, "cannot read -: Bad file descriptor\n"},
        {pack_to_standard_output + " >&- 2>/dev/null", 1, ""},
        {"$TOLVANE info --update_image update.img >&- 2>/dev/null", 1, ""},
    };
    for (const ClosedCase& c : cases) {
        const RunResult result = run_shell(c.script, scratch.dir().string());
        EXPECT_EQ(result.status, c.status) << c.script << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << c.script;
    }
    EXPECT_EQ(read_file(scratch.path("update.img")), image);
}

// Every file in dir, by its path relative to dir, with its contents.
std::map<std::string, Bytes> contents_of(const std::filesystem::path& dir) {
    std::map<std::string, Bytes> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            contents[std::filesystem::relative(entry.path(), dir).string()] =
                read_file(entry.path().string());
        }
    }
    return contents;
}

struct StreamOntoFileCase {
    std::string script;  // in a scratch directory with the files below
    std::string out;
    std::string err;
};

// Standard output or error redirected onto a file the command reads or writes: the command
// refuses before it writes any byte there, whatever the kind of its input. Its line goes to
// the other stream; when both are taken, or the other carries the image, only the status tells.
TEST(StandardOutput, AStandardStreamOntoAFileTheCommandUsesIsRefusedFirst) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100, 2));
    scratch.write("os.img", android_package(300, 1));
    const std::string dir = scratch.dir().string();
    ASSERT_EQ(run_tool(pack_to("update.img"), dir).status, 0);
    ASSERT_EQ(run_shell("gzip -k update.img && cp update.img other.img", dir).status, 0);
    std::filesystem::create_directory(scratch.path("out"));
    ASSERT_EQ(run_tool({"unpack", "--update_image", "update.img", "--output", "out"}, dir).status,
              0);
    std::string pack = "$TOLVANE";
    for (const std::string& word : PACK) {
        pack += " " + word;
    }
    const std::string extract = "$TOLVANE extract --piece trailer --update_image ";
    const std::string image = "the update image update.img";
    const std::string from_input = "the update image read from standard input";
    const std::string to_output = "refusing to write standard output: it is ";
    const std::string to_error = "refusing to write standard error: it is ";
    const std::string to_dash = "refusing to write -: it is ";
    const StreamOntoFileCase cases[] = {
        {pack + " --output new.img >> os.img", "", to_output + "the OS image os.img\n"},
        {pack + " --output new.img 2>> loader.bin", to_error + "the loader loader.bin\n", ""},
        {pack + " --output - >> os.img", "", to_dash + "the OS image os.img\n"},
        {extract + "- --output - < update.img >> update.img", "", to_dash + from_input + "\n"},
        {"$TOLVANE extract --piece os_image --update_image - --output - < update.img >> update.img",
         "", to_dash + from_input + "\n"},
        {extract + "update.img.gz --output - >> update.img.gz", "",
         to_dash + "the update image update.img.gz\n"},
        {extract + "- --output - < update.img.gz >> update.img.gz", "",
         to_dash + from_input + "\n"},
        {extract + "update.img --output piece.bin >> update.img", "", to_output + image + "\n"},
        {extract + "update.img --output update.img 2>> update.img", to_error + image + "\n", ""},
        {"$TOLVANE repack --chip QV918A --update_image - --output - < update.img >> update.img", "",
         to_dash + from_input + "\n"},
        {"$TOLVANE repack --chip QV918A --update_image update.img --output update.img >> "
         "update.img",
         "", to_output + image + "\n"},
        {"$TOLVANE unpack --update_image update.img --output out >> update.img", "",
         to_output + image + "\n"},
        {"$TOLVANE unpack --update_image update.img.gz --output out 2>> update.img.gz",
         to_error + "the update image update.img.gz\n", ""},
        {"$TOLVANE unpack --update_image - --output out < update.img >> update.img", "",
         to_output + from_input + "\n"},
        {"$TOLVANE unpack --update_image update.img --output out/ 2>> out/boot.bin",
         to_error + "the output out/boot.bin\n", ""},
        {"$TOLVANE info --update_image update.img >> update.img", "", to_output + image + "\n"},
        {"$TOLVANE info --update_image - --json < update.img 2>> update.img",
         to_error + from_input + "\n", ""},
        {"$TOLVANE info --pack_args --update_image update.img >> update.img", "",
         to_output + image + "\n"},
        {"$TOLVANE verify other.img update.img.gz >> update.img.gz", "",
         to_output + "the update image update.img.gz\n"},
        {"$TOLVANE verify other.img ./update.img >> other.img 2>> update.img", "", ""},
        {extract + "- --output - < update.img >> update.img 2>> update.img", "", ""},
        {extract + "- --output - < update.img 2>> update.img", "", ""},
    };
    const auto before = contents_of(scratch.dir());
    for (const StreamOntoFileCase& c : cases) {
        const RunResult result = run_shell(c.script, dir);
        EXPECT_EQ(result.status, 1) << c.script << "\n" << result.out << result.err;
        EXPECT_EQ(result.out, c.out) << c.script;
        EXPECT_EQ(result.err, c.err) << c.script;
        EXPECT_EQ(contents_of(scratch.dir()), before) << c.script;
    }
    // Standard output that is the file an output replaces takes the output as with "-", and
    // the lines go to standard error.
    const std::string pack_start =
        "packing update.img start...\nwriting head...\nwriting "
        "loader.bin...\nwriting os.img...\n";
    const StreamOntoFileCase onto_output[] = {
        {pack + " --output update.img >> update.img", "", pack_start + "packing update.img ok.\n"},
        {pack + " --output /dev/stdout > other.img", "", pack_start + "packing /dev/stdout ok.\n"},
        {"$TOLVANE unpack --update_image update.img --output out >> out/md5.bin", "",
         "unpacking update.img start...\nwriting out/boot.bin...\nwriting out/firmware.img...\n"
         "writing out/md5.bin...\nunpacking update.img ok.\n"},
    };
    for (const StreamOntoFileCase& c : onto_output) {
        const RunResult result = run_shell(c.script, dir);
        EXPECT_EQ(result.status, 0) << c.script << "\n" << result.out << result.err;
        EXPECT_EQ(result.out, c.out) << c.script;
        EXPECT_EQ(result.err, c.err) << c.script;
        EXPECT_EQ(contents_of(scratch.dir()), before) << c.script;
    }
    // Another file, the null device or a pipe takes the lines as ever.
    for (const std::string script : {"$TOLVANE info --update_image update.img >> report.txt",
                                     "$TOLVANE info --update_image - < update.img > /dev/null 2>&1",
                                     "$TOLVANE verify update.img | cat > /dev/null",
                                     "$TOLVANE extract --piece trailer --update_image - --output - "
                                     "< update.img >> piece.bin"}) {
        const RunResult result = run_shell(script, dir);
        EXPECT_EQ(result.status, 0) << script << "\n" << result.out << result.err;
    }
    EXPECT_EQ(read_file(scratch.path("piece.bin")), before.at("out/md5.bin"));
}

}  // namespace
}  // namespace tolvane::test
