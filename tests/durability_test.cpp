// SPDX-License-Identifier: MIT
// How far pack and unpack go to get their outputs onto the device, seen in the system calls
// they make (through strace).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

struct Calls {
    int fsync = 0;
    int started_writeback = 0;
    bool writeback_before_rename = false;  // the first writeback came before any rename
};

// strace, with what a sanitizer build needs under it: LeakSanitizer cannot stop the process's
// threads while it is traced, and would fail the run. In a session of its own, as the kill sweep
// runs it: the child strace keeps stopped must not be in the test run's process group.
std::vector<std::string> traced(const std::string& trace_path, const std::string& calls) {
    const char* given = std::getenv("ASAN_OPTIONS");
    const std::string options =
        std::string(given != nullptr && *given != '\0' ? given + std::string(":") : "") +
        "detect_leaks=0";
    return {"setsid", "--wait",   "env", "ASAN_OPTIONS=" + options, "strace", "-qq",
            "-o",     trace_path, "-e",  "trace=" + calls};
}

Calls calls_in(const std::string& trace_path) {
    Calls calls;
    bool renamed = false;
    std::ifstream trace(trace_path);
    for (std::string line; std::getline(trace, line);) {
        if (line.starts_with("fsync(")) {
            ++calls.fsync;
        } else if (line.starts_with("sync_file_range(")) {
            if (calls.started_writeback++ == 0) {
                calls.writeback_before_rename = !renamed;
            }
        } else if (line.starts_with("renameat2(")) {
            renamed = true;
        }
    }
    return calls;
}

TEST(Durability, SyncFlushesEachOutputAndItsDirectoryAndTheDefaultStartsTheWriteback) {
    SKIP_UNLESS_POSIX_TOOL();
    if (std::system("command -v strace >/dev/null") != 0) {
        GTEST_SKIP() << "needs strace";
    }
    const struct {
        std::string name;
        std::vector<std::string> args;
        int fsync;              // the outputs, then their directory
        int started_writeback;  // without --sync: one per output
    } cases[] = {
        {"pack",
         {"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img", "--output",
          "update.img"},
         0,
         1},
        {"pack --sync",
         {"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img", "--output",
          "update.img", "--sync"},
         2,
         0},
        {"pack to a new name",
         {"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img", "--output",
          "new.img"},
         0,
         1},
        {"unpack", {"unpack", "--update_image", "image.img", "--output", "out"}, 0, 3},
        {"repack",
         {"repack", "--update_image", "packed.img", "--chip", "QV75", "--output", "update.img"},
         0,
         1},
        {"repack --sync",
         {"repack", "--update_image", "packed.img", "--chip", "QV75", "--output", "update.img",
          "--sync"},
         2,
         0},
        {"extract",
         {"extract", "--update_image", "packed.img", "--piece", "os_image", "--output",
          "update.img"},
         0,
         1},
        {"extract --sync",
         {"extract", "--update_image", "packed.img", "--piece", "os_image", "--output",
          "update.img", "--sync"},
         2,
         0},
        {"unpack --sync",
         {"unpack", "--update_image", "image.img", "--output", "out", "--sync"},
         4,
         0},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.write("loader.bin", pattern(100));
        scratch.write("os.img", android_package(300, 1));
        scratch.write("update.img", bytes_of("previous"));
        scratch.write("image.img", image_bytes(ImageParts{}));
        ASSERT_EQ(run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                            "os.img", "--output", "packed.img"},
                           scratch.dir().string())
                      .status,
                  0);
        std::filesystem::create_directory(scratch.path("out"));
        for (const char* piece : {"out/boot.bin", "out/firmware.img", "out/md5.bin"}) {
            scratch.write(piece, bytes_of("previous"));
        }
        const std::string trace = scratch.path("trace");
        const RunResult result = run_tool_through(traced(trace, "fsync,sync_file_range,renameat2"),
                                                  c.args, scratch.dir().string());
        EXPECT_EQ(result.status, 0) << c.name << result.out;
        EXPECT_TRUE(result.out.ends_with(" ok.\n")) << c.name << result.out;
        const Calls calls = calls_in(trace);
#if TOLVANE_LINUX_CALLS
        EXPECT_EQ(calls.fsync, c.fsync) << c.name;
        EXPECT_EQ(calls.started_writeback, c.started_writeback) << c.name;
        if (c.started_writeback > 0) {
            EXPECT_TRUE(calls.writeback_before_rename) << c.name;
        }
#else
        // Where Linux starts the writeback, the portable build can only flush.
        EXPECT_EQ(calls.fsync, c.fsync + c.started_writeback) << c.name;
        EXPECT_EQ(calls.started_writeback, 0) << c.name;
#endif
    }
}

// Dropping the old image's cached pages first wrote its dirty ones to the device: packing
// twice over one output wrote the first image out only to delete it.
TEST(Durability, TheReplacedFileIsNotWrittenBackFirst) {
    SKIP_UNLESS_POSIX_TOOL();
    if (std::system("command -v strace >/dev/null") != 0) {
        GTEST_SKIP() << "needs strace";
    }
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    scratch.write("update.img", bytes_of("previous"));
    const std::string trace = scratch.path("trace");
    const RunResult result = run_tool_through(traced(trace, "fadvise64"),
                                              {"pack", "--chip", "QV86", "--loader", "loader.bin",
                                               "--os_image", "os.img", "--output", "update.img"},
                                              scratch.dir().string());
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::ifstream calls(trace);
    for (std::string line; std::getline(calls, line);) {
        EXPECT_EQ(line.find("POSIX_FADV_DONTNEED"), std::string::npos) << line;
    }
}

// With --sync, a flush that fails says what is true: before the rename the old files stay and
// the line is "cannot write"; once the names are taken only the directory flush is left, and
// the line says that the new files are in place but not known to be on the device.
TEST(Durability, AFailedFlushSaysWhetherTheNewFilesTookTheirNames) {
    SKIP_UNLESS_POSIX_TOOL();
    if (std::system("command -v strace >/dev/null") != 0) {
        GTEST_SKIP() << "needs strace";
    }
    const std::vector<std::string> pack = {"pack",       "--chip",     "QV86",   "--loader",
                                           "loader.bin", "--os_image", "os.img", "--output",
                                           "update.img", "--sync"};
    const std::vector<std::string> unpack = {"unpack", "--update_image", "image.img", "--output",
                                             "out",    "--sync"};
    const std::string pieces = "out/boot.bin, out/firmware.img and out/md5.bin";
    const struct {
        std::string name;
        std::vector<std::string> args;
        int failing_fsync;  // the outputs are flushed first, their directory last
        std::string line;
        bool replaced;
    } cases[] = {
        {"pack, the image's flush", pack, 1, "cannot write update.img: Input/output error", false},
        {"pack, the directory's flush", pack, 2,
         "update.img is in place but could not be flushed to the device: Input/output error", true},
        {"unpack, a piece's flush", unpack, 2, "cannot write out/firmware.img: Input/output error",
         false},
        {"unpack, the directory's flush", unpack, 4,
         pieces + " are in place but could not be flushed to the device: Input/output error", true},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.write("loader.bin", pattern(100));
        scratch.write("os.img", android_package(300, 1));
        scratch.write("update.img", bytes_of("previous"));
        const ImageParts parts;
        scratch.write("image.img", image_bytes(parts));
        std::filesystem::create_directory(scratch.path("out"));
        for (const char* piece : {"out/boot.bin", "out/firmware.img", "out/md5.bin"}) {
            scratch.write(piece, bytes_of("previous"));
        }
        std::vector<std::string> strace = traced("/dev/null", "fsync");
        strace.push_back("-e");
        strace.push_back("inject=fsync:error=EIO:when=" + std::to_string(c.failing_fsync));
        const RunResult result = run_tool_through(strace, c.args, scratch.dir().string());
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_TRUE(result.out.ends_with(c.line + "\n")) << c.name << "\n" << result.out;
        const Bytes previous = bytes_of("previous");
        if (c.args[0] == "pack") {
            EXPECT_EQ(read_file(scratch.path("update.img")) != previous, c.replaced) << c.name;
        } else {
            EXPECT_EQ(read_file(scratch.path("out/boot.bin")) == parts.loader, c.replaced);
            EXPECT_EQ(read_file(scratch.path("out/firmware.img")) == parts.os_image, c.replaced);
            EXPECT_EQ(read_file(scratch.path("out/md5.bin")) == parts.trailer, c.replaced);
        }
    }
}

}  // namespace
}  // namespace tolvane::test
