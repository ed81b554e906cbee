// SPDX-License-Identifier: MIT
// The file layer's promises tried as an adversary would: long paths, a directory swapped while
// pack runs, links into /proc, stale temporaries, a FUSE driver that refuses reads beside a
// writer, a replaced set-user-ID file, a failed rename in the middle of a commit, and writes
// that fail on a full device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "files/replacement_file.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

const std::vector<std::string> PACK = {"pack",       "--chip",     "QV86",   "--loader",
                                       "loader.bin", "--os_image", "os.img", "--output"};

std::vector<std::string> pack_to(const std::string& output) {
    std::vector<std::string> args = PACK;
    args.push_back(output);
    return args;
}

void write_inputs(const std::string& directory, std::size_t os_image_size = 4096) {
    write_file(directory + "/loader.bin", pattern(100));
    write_file(directory + "/os.img", android_package(os_image_size, 1));
}

bool has_strace() {
    return std::system("command -v strace >/dev/null") == 0;
}

// strace with what a sanitizer build needs under it (LeakSanitizer cannot stop the threads of
// a traced process) and its arguments.
std::vector<std::string> under_strace(const std::vector<std::string>& arguments) {
    const char* given = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> command = {
        "env",
        "ASAN_OPTIONS=" +
            std::string(given != nullptr && *given != '\0' ? given + std::string(":") : "") +
            "detect_leaks=0",
        "strace", "-f", "-qq"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// Injecting into the calls named.
std::vector<std::string> traced(const std::string& injection) {
    return under_strace({"-o", "/dev/null", "-e", "inject=" + injection});
}

// An output path of 4090 characters, which the system takes as a path: the hidden temporary
// beside it is longer, so only its name, relative to the directory, can be used.
TEST(FileLayer, AnOutputPathNearTheSystemsLimitIsWritten) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    write_inputs(scratch.dir().string());
    std::string directory = scratch.dir().string();
    while (directory.size() + 1 + 200 + 1 + 50 < 4090) {
        directory += "/" + std::string(200, 'd');
    }
    std::filesystem::create_directories(directory);
    const std::string output = directory + "/" + std::string(4090 - directory.size() - 1, 'u');
    ASSERT_EQ(output.size(), 4090u);
    ASSERT_EQ(run_command({"touch", output}).status, 0) << "touch cannot create it";
    for (const bool sync : {false, true}) {
        std::vector<std::string> args = pack_to(output);
        if (sync) {
            args.push_back("--sync");
        }
        const RunResult result = run_tool(args, scratch.dir().string());
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(run_tool({"verify", output}).status, 0);
        EXPECT_EQ(Scratch::entries_of(directory).size(), 1u);
    }
}

// The directory is opened once: swapped for a symbolic link while pack writes, it still
// receives the image, and the link's target gets nothing.
TEST(FileLayer, ADirectorySwappedForALinkWhilePackRunsDoesNotSendTheImageElsewhere) {
    SKIP_UNLESS_POSIX_TOOL();
    if (!has_strace()) {
        GTEST_SKIP() << "needs strace to hold the commit back";
    }
    Scratch scratch;
    write_inputs(scratch.dir().string());
    std::filesystem::create_directory(scratch.path("out"));
    std::filesystem::create_directory(scratch.path("elsewhere"));
    write_file(scratch.path("out/update.img"), bytes_of("previous"));
    // The first call that names the image waits a second: time enough for the swap.
    RunningTool tool(pack_to("out/update.img"), scratch.dir().string(),
                     traced("linkat,renameat2,renameat,rename:delay_enter=1000000:when=1"));
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(tool.printed("writing head..."));
    std::filesystem::rename(scratch.path("out"), scratch.path("moved"));
    std::filesystem::create_directory_symlink("elsewhere", scratch.path("out"));
    const RunResult result = tool.wait();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(Scratch::entries_of(scratch.path("elsewhere")).empty());
    EXPECT_EQ(Scratch::entries_of(scratch.path("moved")), (std::vector<std::string>{"update.img"}));
    EXPECT_EQ(run_tool({"verify", scratch.path("moved/update.img")}).status, 0);
}

// /proc/self/fd/N of a deleted file is a link to "PATH (deleted)": following it would create a
// file of that name.
TEST(FileLayer, AnOutputThroughProcToADeletedFileIsRefused) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    write_inputs(scratch.dir().string());
    const RunResult result = run_shell(
        "exec 3>delme && rm delme && $TOLVANE pack --chip QV86 --loader loader.bin --os_image "
        "os.img --output /proc/self/fd/3",
        scratch.dir().string());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "packing update.img start...\ncannot create /proc/self/fd/3: the file it leads to "
              "was deleted\n");
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img"}));
    // A link to a file that still exists is followed.
    const RunResult live = run_shell(
        "exec 3>live.img && $TOLVANE pack --chip QV86 --loader loader.bin --os_image os.img "
        "--output /proc/self/fd/3 && $TOLVANE verify live.img",
        scratch.dir().string());
    EXPECT_EQ(live.status, 0) << live.out << live.err;
}

// A temporary whose process is gone is removed by the next run that writes into its
// directory, and only a file that provably is one: a regular file of this user, that carries
// the mark of a temporary, that no process holds locked or has open for writing. One that a
// live run holds, a file that merely has such a name, another user's, one that a program is
// writing, and names that only look alike all stay.
TEST(FileLayer, StaleTemporariesAreRemovedAndEveryOtherFileKept) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    write_inputs(scratch.dir().string());
    const auto marked = [&](const std::string& name) {
        const std::string path = scratch.write(name, bytes_of("left by a killed run"));
        return ::setxattr(path.c_str(), TEMPORARY_MARK, TEMPORARY_MARK_VALUE,
                          sizeof(TEMPORARY_MARK_VALUE) - 1, 0) == 0;
    };
    const std::vector<std::string> stale = {".update.img.tolvane-4000000-0.tmp",
                                            ".other.bin.tolvane-12-3.tmp"};
    for (const auto& name : stale) {
        if (!marked(name)) {
            GTEST_SKIP() << "the scratch directory's file system keeps no extended attributes";
        }
    }
    std::vector<std::string> kept = {
        ".update.img.tolvane-x-0.tmp", ".notes.tmp", "update.img.tolvane-1-0.tmp",
        ".update.img.tolvane-1-0.tmp.orig", ".unmarked.img.tolvane-4000002-0.tmp"};
    for (const auto& name : kept) {
        scratch.write(name, bytes_of("not a temporary"));
    }
    const std::string live = ".update.img.tolvane-4000001-0.tmp";
    ASSERT_TRUE(marked(live));
    const int fd = ::open(scratch.path(live).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    // Marked, unlocked, but open for writing by a program.
    const std::string written = ".written.img.tolvane-4000003-0.tmp";
    ASSERT_TRUE(marked(written));
    const int writer = ::open(scratch.path(written).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    kept.insert(kept.end(), {live, written});
    SkippedCases skipped;
    if (const passwd* nobody = ::getpwnam("nobody"); ::geteuid() == 0 && nobody != nullptr) {
        const std::string foreign = ".foreign.img.tolvane-4000004-0.tmp";
        ASSERT_TRUE(marked(foreign));
        ASSERT_EQ(::chown(scratch.path(foreign).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        kept.push_back(foreign);
    } else {
        skipped.note("another user's temporary", "needs root and the user nobody");
    }
    const RunResult result = run_tool(pack_to("update.img"), scratch.dir().string());
    EXPECT_EQ(result.status, 0) << result.out;
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {"loader.bin", "os.img", "update.img"});
    std::ranges::sort(expected);
    EXPECT_EQ(scratch.entries(), expected);
    ::close(fd);
    ::close(writer);
    // The output itself never carries the mark: swapped under a temporary name by a later
    // run, it is not taken for stale.
    char value[8];
    EXPECT_LT(::getxattr(scratch.path("update.img").c_str(), TEMPORARY_MARK, value, sizeof(value)),
              0);
    END_WITH_SKIPPED_CASES(skipped);
}

// FAT keeps no extended attributes: there a temporary's name, its owner and the locks decide.
// What a killed run left is removed by the next run into the directory; one that a live
// process holds locked stays.
TEST(FileLayer, OnFatThroughFuseStaleTemporariesAreRemovedByTheirName) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    FuseDisk fat(scratch, FuseDisk::Kind::fat, 64);
    if (!fat.mounted()) {
        GTEST_SKIP() << fat.reason();
    }
    write_inputs(scratch.dir().string());
    const std::string stale = fat.path() + "/.update.img.tolvane-4000000-0.tmp";
    const std::string live = fat.path() + "/.other.img.tolvane-4000001-0.tmp";
    write_file(stale, bytes_of("left by a killed run"));
    write_file(live, bytes_of("a live run's"));
    ASSERT_NE(::setxattr(stale.c_str(), TEMPORARY_MARK, TEMPORARY_MARK_VALUE,
                         sizeof(TEMPORARY_MARK_VALUE) - 1, 0),
              0)
        << "this FAT keeps extended attributes: the case is not the one meant";
    const int fd = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    const RunResult result = run_tool(pack_to("fat/update.img"), scratch.dir().string());
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(live));
    ::close(fd);
}

// fusefat refuses a positional read of a file beside its writer: the image is read back once
// written, and is whole.
TEST(FileLayer, PackOntoFatThroughFuseReadsTheImageBack) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    FuseDisk fat(scratch, FuseDisk::Kind::fat, 64);
    if (!fat.mounted()) {
        GTEST_SKIP() << fat.reason();
    }
    write_inputs(scratch.dir().string(), 3u << 20);
    const RunResult result = run_tool(pack_to("fat/update.img"), scratch.dir().string());
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const RunResult reference = run_tool(pack_to("here.img"), scratch.dir().string());
    ASSERT_EQ(reference.status, 0);
    // Equal but for the release time in the head.
    const Bytes there = read_file(fat.path() + "/update.img");
    const Bytes here = read_file(scratch.path("here.img"));
    ASSERT_EQ(there.size(), here.size());
    EXPECT_TRUE(std::equal(there.begin() + 102, there.end() - 32, here.begin() + 102));
    const RunResult verified = run_tool({"verify", "fat/update.img"}, scratch.dir().string());
    EXPECT_EQ(verified.status, 0);
    EXPECT_TRUE(verified.out.starts_with("fat/update.img: ok\n")) << verified.out;
}

// Root without CAP_CHOWN cannot give the new file another user's ownership: the set-user-ID
// and set-group-ID bits then go, or the replacement would run with that user's rights.
TEST(FileLayer, ASetUserIdFileReplacedWithoutTheRightToChownLosesTheBits) {
    SKIP_UNLESS_POSIX_TOOL();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own a file as another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "needs the user nobody";
    }
    Scratch scratch;
    write_inputs(scratch.dir().string());
    const std::string output = scratch.write("update.img", bytes_of("previous"));
    ASSERT_EQ(::chown(output.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(output.c_str(), 06755), 0);
    const RunResult result = run_tool_through({"setpriv", "--bounding-set=-chown"},
                                              pack_to("update.img"), scratch.dir().string());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    struct stat status {};
    ASSERT_EQ(::stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    // With the right to chown, owner, group and bits are kept.
    ASSERT_EQ(::chown(output.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(output.c_str(), 06755), 0);
    ASSERT_EQ(run_tool(pack_to("update.img"), scratch.dir().string()).status, 0);
    ASSERT_EQ(::stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, nobody->pw_uid);
    EXPECT_EQ(status.st_mode & 07777, 06755u);
}

// When the second piece cannot take its name, the first is put back: the old set stays whole.
TEST(FileLayer, AFailedRenameInTheMiddleOfUnpacksCommitPutsTheFirstPieceBack) {
    SKIP_UNLESS_POSIX_TOOL();
    if (!TOLVANE_LINUX_CALLS) {
        GTEST_SKIP() << "fails renameat2, which the portable POSIX build does not call";
    }
    if (!has_strace()) {
        GTEST_SKIP() << "needs strace to fail the rename";
    }
    Scratch scratch;
    write_inputs(scratch.dir().string());
    ASSERT_EQ(run_tool(pack_to("update.img"), scratch.dir().string()).status, 0);
    std::filesystem::create_directory(scratch.path("out"));
    const std::vector<std::string> pieces = {"boot.bin", "firmware.img", "md5.bin"};
    for (const auto& piece : pieces) {
        scratch.write("out/" + piece, bytes_of("old " + piece));
    }
    const RunResult result = run_tool_through(
        traced("renameat2:error=EIO:when=2"),
        {"unpack", "--update_image", "update.img", "--output", "out"}, scratch.dir().string());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("Input/output error"), std::string::npos) << result.out;
    for (const auto& piece : pieces) {
        EXPECT_EQ(read_file(scratch.path("out/" + piece)), bytes_of("old " + piece)) << piece;
    }
    EXPECT_EQ(Scratch::entries_of(scratch.path("out")).size(), 3u);
}

// The same when the pieces take free names: md5.bin's name fails after boot.bin and
// firmware.img took theirs, and both are removed again, leaving the folder as it was (empty,
// or with the one piece that was there).
TEST(FileLayer, AFailedFreeNameAtUnpacksLastPieceRemovesTheOthers) {
    SKIP_UNLESS_POSIX_TOOL();
    if (!TOLVANE_LINUX_CALLS) {
        GTEST_SKIP() << "fails renameat2, which the portable POSIX build does not call";
    }
    if (!has_strace()) {
        GTEST_SKIP() << "needs strace to fail the rename";
    }
    Scratch scratch;
    write_inputs(scratch.dir().string());
    ASSERT_EQ(run_tool(pack_to("update.img"), scratch.dir().string()).status, 0);
    // Each free name takes two calls: the exchange, which finds no file, then the rename that
    // does not replace; the sixth call is md5.bin's.
    for (const bool boot_there : {false, true}) {
        const std::string out = boot_there ? "with-boot" : "empty";
        std::filesystem::create_directory(scratch.path(out));
        if (boot_there) {
            scratch.write(out + "/boot.bin", bytes_of("old boot.bin"));
        }
        const RunResult result = run_tool_through(
            traced("renameat2:error=EIO:when=" + std::string(boot_there ? "5" : "6")),
            {"unpack", "--update_image", "update.img", "--output", out}, scratch.dir().string());
        EXPECT_EQ(result.status, 1) << out;
        EXPECT_NE(result.out.find("Input/output error"), std::string::npos) << out << result.out;
        EXPECT_EQ(Scratch::entries_of(scratch.path(out)),
                  boot_there ? std::vector<std::string>{"boot.bin"} : std::vector<std::string>{})
            << out;
        if (boot_there) {
            EXPECT_EQ(read_file(scratch.path(out + "/boot.bin")), bytes_of("old boot.bin"));
        }
    }
}

// Every write is checked, the last buffered one included.
TEST(FileLayer, AWriteThatFailsOnAFullDeviceFailsTheCommand) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    write_inputs(scratch.dir().string());
    const RunResult full =
        run_tool_with_output(BrokenOutput::full_device,
                             {"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                              "os.img", "--output", "-", "--force"},
                             scratch.dir().string());
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;

    // From a file: strace holds back the creation of md5.bin's file, the third unnamed one,
    // while the disk fills up; its 32 bytes wait in the buffered writer until the end.
    SmallDisk disk(scratch, 512 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.reason();
    }
    if (!has_strace()) {
        GTEST_SKIP() << "needs strace to hold the creation back";
    }
    write_inputs(scratch.dir().string());
    ASSERT_EQ(run_tool(pack_to("update.img"), scratch.dir().string()).status, 0);
    const std::vector<std::string> unpack = {"unpack", "--update_image", "update.img", "--output",
                                             disk.path()};
    const std::string trace = scratch.path("openat.trace");
    ASSERT_EQ(run_tool_through(under_strace({"-o", trace, "-e", "trace=openat"}), unpack,
                               scratch.dir().string())
                  .status,
              0);
    for (const char* piece : {"boot.bin", "firmware.img", "md5.bin"}) {
        std::filesystem::remove(disk.path() + "/" + piece);
    }
    int nth = 0;
    int unnamed = 0;
    {
        std::ifstream lines(trace);
        for (std::string line; std::getline(lines, line) && unnamed < 3;) {
            ++nth;
            unnamed += line.find("O_TMPFILE") != std::string::npos;
        }
    }
    if (unnamed < 3) {
        GTEST_SKIP() << "the small disk makes no unnamed files";
    }
    const auto fill = [&] {
        const int filler = ::open((disk.path() + "/filler").c_str(),
                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0);
        const Bytes block(4096, 0xFF);
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        while (::write(filler, block.data(), 1) > 0) {
        }
        ::close(filler);
    };
    {
        RunningTool tool(unpack, scratch.dir().string(),
                         traced("openat:delay_enter=1000000:when=" + std::to_string(nth)));
        ASSERT_TRUE(tool.printed("md5.bin...")) << tool.output_so_far();
        fill();
        const RunResult result = tool.wait();
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_NE(
            result.out.find("cannot write " + disk.path() + "/md5.bin: No space left on device"),
            std::string::npos)
            << result.out;
        EXPECT_EQ(Scratch::entries_of(disk.path()), (std::vector<std::string>{"filler"}));
        std::filesystem::remove(disk.path() + "/filler");
    }

    // From a pipe, md5.bin, 32 bytes, is the last piece: the disk fills up while unpack waits for
    // the trailer on a pipe, after the checks before writing have passed and the other pieces are
    // written. The stream is read in blocks of 64 KiB after a probe of 6 bytes: the OS image
    // ends on a block, so that the trailer is read alone.
    write_inputs(scratch.dir().string(), 2 * 65536 + 6 - 102 - 100);
    ASSERT_EQ(run_tool(pack_to("update.img"), scratch.dir().string()).status, 0);
    const Bytes image = read_file(scratch.path("update.img"));
    ASSERT_EQ(::mkfifo(scratch.path("pipe").c_str(), 0600), 0);
    RunningTool tool({"unpack", "--update_image", "pipe", "--output", disk.path()},
                     scratch.dir().string());
    ASSERT_TRUE(tool.started());
    const int pipe = ::open(scratch.path("pipe").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    ASSERT_EQ(::write(pipe, image.data(), image.size() - 32),
              static_cast<ssize_t>(image.size() - 32));
    ASSERT_TRUE(tool.printed("firmware.img...")) << tool.output_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fill();
    ASSERT_EQ(::write(pipe, image.data() + image.size() - 32, 32), 32);
    ::close(pipe);
    const RunResult result = tool.wait();
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("cannot write " + disk.path() + "/md5.bin: No space left on device"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(Scratch::entries_of(disk.path()), (std::vector<std::string>{"filler"}));
}

}  // namespace
}  // namespace tolvane::test
