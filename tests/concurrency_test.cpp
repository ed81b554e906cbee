// SPDX-License-Identifier: MIT
// Runs that share a directory: one run's sweep of stale temporaries meets another run in the
// middle of its commit. strace holds the committing run at a chosen rename for a few seconds;
// the test waits until its temporaries are there, runs the other command into the directory,
// and then judges what both left. The order is the test's own: a slow machine only makes the
// other run start later within the pause, never in the wrong place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "files/replacement_file.hpp"
#include "files/temporary_mark.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

bool has_strace() {
    return std::system("command -v strace >/dev/null") == 0;
}

// strace, with what a sanitizer build needs under it, delaying the nth rename of the run. In a
// session of its own, as the kill sweep runs it: the child strace keeps stopped must not be in
// the test run's process group.
std::vector<std::string> rename_held(int nth, int seconds) {
    const char* given = std::getenv("ASAN_OPTIONS");
    return {"setsid",
            "--wait",
            "env",
            "ASAN_OPTIONS=" +
                std::string(given != nullptr && *given != '\0' ? given + std::string(":") : "") +
                "detect_leaks=0",
            "strace",
            "-f",
            "-qq",
            "-o",
            "/dev/null",
            "-e",
            "inject=renameat2,renameat,rename:delay_enter=" + std::to_string(seconds * 1000000) +
                ":when=" + std::to_string(nth)};
}

std::size_t temporaries_in(const std::string& directory) {
    const auto entries = Scratch::entries_of(directory);
    return static_cast<std::size_t>(std::ranges::count_if(
        entries, [](const std::string& name) { return is_temporary_name(name); }));
}

// Waits until directory holds count temporaries (for at most a minute).
bool wait_for_temporaries(const std::string& directory, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (temporaries_in(directory) < count) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> pack_to(const std::string& output, const std::string& os_image) {
    return {"pack",       "--chip", "QV86",     "--loader", "loader.bin",
            "--os_image", os_image, "--output", output};
}

void write_inputs(const Scratch& scratch) {
    scratch.write("loader.bin", pattern(3000, 3));
    scratch.write("os.img", android_package(40000, 1));
    scratch.write("os2.img", android_package(50000, 2, 9));
}

// A pack that waits at its rename, with its temporary linked, while a second pack into the
// same new output runs from start to end: the second one's sweep leaves the waiting
// temporary alone, both succeed, and the last to take the name wins.
TEST(Concurrency, PacksToOneNewOutputBothSucceedWhileOneSweepsDuringTheOthersCommit) {
    SKIP_UNLESS_POSIX_TOOL();
    if (!has_strace()) {
        GTEST_SKIP() << "needs strace to hold the commit back";
    }
    Scratch scratch;
    write_inputs(scratch);
    std::filesystem::create_directory(scratch.path("out"));
    RunningTool waiting(pack_to("out/o.img", "os.img"), scratch.dir().string(), rename_held(1, 3));
    ASSERT_TRUE(waiting.started());
    ASSERT_TRUE(wait_for_temporaries(scratch.path("out"), 1));
    const RunResult other = run_tool(pack_to("out/o.img", "os2.img"), scratch.dir().string());
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    const RunResult first = waiting.wait();
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(Scratch::entries_of(scratch.path("out")), std::vector<std::string>{"o.img"});
    // The waiting pack took the name last: its image, whole.
    const RunResult verified = run_tool({"verify", "out/o.img"}, scratch.dir().string());
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(read_file(scratch.path("out/o.img")).size(), 102u + 3000 + 40000 + 32);
}

// unpack held at its third rename: two pieces have their new names and the old ones wait
// under temporary names, the third piece's temporary is named. A pack into the same
// directory meanwhile removes none of them: unpack ends with the new set, whole, and
// nothing is left behind.
TEST(Concurrency, UnpackKeepsItsSetWholeWhileAnotherRunSweepsItsDirectory) {
    SKIP_UNLESS_POSIX_TOOL();
    if (!has_strace()) {
        GTEST_SKIP() << "needs strace to hold the commit back";
    }
    Scratch scratch;
    write_inputs(scratch);
    ASSERT_EQ(run_tool(pack_to("new.img", "os2.img"), scratch.dir().string()).status, 0);
    std::filesystem::create_directory(scratch.path("un"));
    for (const char* piece : {"boot.bin", "firmware.img", "md5.bin"}) {
        scratch.write(std::string("un/") + piece, bytes_of(std::string("old ") + piece));
    }
    RunningTool unpack({"unpack", "--update_image", "new.img", "--output", "un"},
                       scratch.dir().string(), rename_held(3, 3));
    ASSERT_TRUE(unpack.started());
    // Where names are swapped, the two old pieces wait under temporary names beside the
    // third piece's temporary; a plain rename (the portable build) leaves only the third.
    ASSERT_TRUE(wait_for_temporaries(scratch.path("un"), TOLVANE_LINUX_CALLS ? 3 : 1));
    const RunResult other = run_tool(pack_to("un/other.img", "os.img"), scratch.dir().string());
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    const RunResult unpacked = unpack.wait();
    EXPECT_EQ(unpacked.status, 0) << unpacked.out << unpacked.err;
    EXPECT_EQ(Scratch::entries_of(scratch.path("un")),
              (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin", "other.img"}));
    const Bytes image = read_file(scratch.path("new.img"));
    EXPECT_TRUE(read_file(scratch.path("un/boot.bin")) ==
                Bytes(image.begin() + 102, image.begin() + 3102));
    EXPECT_TRUE(read_file(scratch.path("un/firmware.img")) ==
                Bytes(image.begin() + 3102, image.end() - 32));
    EXPECT_TRUE(read_file(scratch.path("un/md5.bin")) == Bytes(image.end() - 32, image.end()));
}

// A run that sweeps a stale temporary holds it for a moment under a lease, to know that no
// other process has it open; another process that opens it then (a reader, a second
// sweeping run) breaks the lease, and the break is signalled to the sweeping run. strace
// holds the sweep at its removal while the test opens the file again and again: the run
// goes on and succeeds, and the temporary is gone.
TEST(Concurrency, AnOpenOfTheTemporaryBeingSweptDoesNotEndTheSweepingRun) {
    SKIP_UNLESS_POSIX_TOOL();
    if (!has_strace()) {
        GTEST_SKIP() << "needs strace to hold the sweep back";
    }
    Scratch scratch;
    write_inputs(scratch);
    const std::string stale = scratch.write(".o.img.tolvane-4000000-0.tmp", bytes_of("left"));
    if (::setxattr(stale.c_str(), TEMPORARY_MARK, TEMPORARY_MARK_VALUE,
                   sizeof(TEMPORARY_MARK_VALUE) - 1, 0) != 0) {
        GTEST_SKIP() << "the scratch directory's file system keeps no extended attributes";
    }
    const char* given = std::getenv("ASAN_OPTIONS");
    RunningTool sweeping(
        pack_to("o.img", "os.img"), scratch.dir().string(),
        {"setsid", "--wait", "env",
         "ASAN_OPTIONS=" +
             std::string(given != nullptr && *given != '\0' ? given + std::string(":") : "") +
             "detect_leaks=0",
         "strace", "-f", "-qq", "-o", "/dev/null", "-e",
         "inject=unlinkat,unlink:delay_enter=2000000:when=1"});
    ASSERT_TRUE(sweeping.started());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::filesystem::exists(stale) && std::chrono::steady_clock::now() < until) {
        const int fd = ::open(stale.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const RunResult result = sweeping.wait();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(run_tool({"verify", "o.img"}, scratch.dir().string()).status, 0);
}

}  // namespace
}  // namespace tolvane::test
