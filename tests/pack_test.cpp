// SPDX-License-Identifier: MIT
// pack on generated inputs: the exact image it writes, and every refusal leaving the output
// as it was.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "format/bytes.hpp"
#include "support/host.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

// Runs the tool as a separate process in scratch directories and compares its exit status, its
// exact output, the bytes it wrote and the names left in the directory. Most tests follow one
// path: write a loader and an OS image, run pack, then inspect the result or the untouched
// previous output. Tests that interfere with a running pack wait for its line about the OS image
// first. The umask, the signal handling and the processor mask are changed in the test process,
// inherited by the tool, and put back afterwards. Cases whose user, mount or platform is not
// available are skipped with a reason.
const std::string START = "packing update.img start...\n";

// Gives the lines between the start line and the closing one. The names are repeated just as they
// were typed, so callers pass the same strings they gave the tool.
std::string progress(const std::string& loader, const std::string& os_image) {
    return "writing head...\nwriting " + loader + "...\nwriting " + os_image + "...\n";
}

TEST(Pack, WritesTheImageOfTheTypicalRun) {
    Scratch scratch;
    // The sizes fix the layout used throughout: 102 bytes of head, 100 of loader, 300 of OS image
    // and 32 of trailer make 534. Other tests with these inputs rely on that total.
    const Bytes loader = pattern(100, 2);
    const Bytes os_image = android_package(300, 0x0A0B0C0D);
    scratch.write("loader.bin", loader);
    scratch.write("os.img", os_image);
    const RunResult result = run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin",
                                       "--os_image", "os.img", "--output", "update.img"},
                                      scratch.dir().string());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, START + progress("loader.bin", "os.img") + "packing update.img ok.\n");
    EXPECT_EQ(result.err, "");

    const Bytes image = read_file(scratch.path("update.img"));
    ASSERT_EQ(image.size(), 534u);
    EXPECT_EQ(Bytes(image.begin() + 102, image.begin() + 202), loader);
    EXPECT_EQ(Bytes(image.begin() + 202, image.begin() + 502), os_image);
    // The trailer is the MD5 digest of everything before it, head included, written as 32
    // characters of text and not as 16 raw bytes.
    EXPECT_EQ(text_of(Bytes(image.begin() + 502, image.end())),
              md5sum_of(Bytes(image.begin(), image.begin() + 502)));

    const std::span<const std::uint8_t> bytes(image);
    EXPECT_EQ(text_of(Bytes(image.begin(), image.begin() + 4)), "QVFW");
    // The numbers in the head are little-endian and packed without padding, so a 4-byte field may
    // start at an odd offset such as 21.
    EXPECT_EQ(get_u16le(bytes, 4), 102);
    EXPECT_EQ(get_u32le(bytes, 6), 0x0A0B0C0Du);
    EXPECT_EQ(get_u32le(bytes, 10), 0u);
    // No --release_time was given, so the exact time is unknown here and only the ranges can be
    // checked. A second of 60 is allowed for a leap second.
    EXPECT_GE(get_u16le(bytes, 14), 2026);
    EXPECT_TRUE(image[16] >= 1 && image[16] <= 12 && image[17] >= 1 && image[17] <= 31);
    EXPECT_TRUE(image[18] <= 23 && image[19] <= 59 && image[20] <= 60);
    // 96 is 0x60, the number stored for QV86.
    EXPECT_EQ(get_u32le(bytes, 21), 96u);
    EXPECT_EQ(get_u32le(bytes, 25), 102u);
    EXPECT_EQ(get_u32le(bytes, 29), 100u);
    // The OS image starts where the loader ends: 102 + 100 = 202.
    EXPECT_EQ(get_u32le(bytes, 33), 202u);
    EXPECT_EQ(get_u32le(bytes, 37), 300u);
    EXPECT_EQ(get_u16le(bytes, 41), 0);   // os_size_mib
    EXPECT_EQ(get_u32le(bytes, 45), 1u);  // os_type
    // The rest of the head, offsets 49 to 101, has to be zero for an image of this size.
    for (std::size_t i = 49; i < 102; ++i) {
        EXPECT_EQ(image[i], 0) << "offset " << i;
    }

    // Unpacking takes the image apart again. The loader and the OS image come back unchanged, and
    // the trailer becomes a piece of its own.
    std::filesystem::create_directory(scratch.path("out"));
    const RunResult unpacked = run_tool(
        {"unpack", "--update_image", "update.img", "--output", "out"}, scratch.dir().string());
    ASSERT_EQ(unpacked.status, 0) << unpacked.out;
    EXPECT_EQ(read_file(scratch.path("out/boot.bin")), loader);
    EXPECT_EQ(read_file(scratch.path("out/firmware.img")), os_image);
    EXPECT_EQ(read_file(scratch.path("out/md5.bin")), Bytes(image.begin() + 502, image.end()));
}

TEST(Pack, FlaxChipsTakeTheVersionFromTheFirstSector) {
    Scratch scratch;
    Bytes sector = pattern(4096, 3);
    const char tag[] = "QVflaxFW";
    // Copies eight characters and leaves out the terminating zero of the array; with it the copy
    // would run on to offset 512.
    std::copy(tag, tag + 8, sector.begin() + 504);
    // The four version bytes are read from offsets 4, 6, 9 and 8, highest first, which gives
    // 0x11223344. Distinct values make a wrong order visible.
    sector[4] = 0x11;
    sector[6] = 0x22;
    sector[9] = 0x33;
    sector[8] = 0x44;
    scratch.write("loader.bin", pattern(10));
    scratch.write("os.img", sector);
    // Both names select the flax way of finding the version, in upper and lower case alike. Each
    // run replaces the update.img of the run before.
    for (const char* chip : {"QVFLAX", "qvflax", "QV947T", "QV947t"}) {
        const RunResult result = run_tool({"pack", "--chip", chip, "--loader", "loader.bin",
                                           "--os_image", "os.img", "--output", "update.img"},
                                          scratch.dir().string());
        ASSERT_EQ(result.status, 0) << chip << result.out;
        EXPECT_EQ(get_u32le(read_file(scratch.path("update.img")), 6), 0x11223344u) << chip;
    }
}

TEST(Pack, NonAndroidOsSetsTheSizeInMebibytesInstead) {
    // The expected number is the count of whole mebibytes plus 2: 4 bytes give 0 + 2, one byte
    // less than a mebibyte still gives 2, and a full mebibyte gives 3.
    const struct {
        std::size_t size;
        std::uint16_t mib;
    } cases[] = {{4, 2}, {1024 * 1024 - 1, 2}, {1024 * 1024, 3}};
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.write("loader.bin", pattern(100));
        // An image of 4 bytes cannot reach the version at offset 132, so this row also shows that
        // a non-Android image packs without one.
        scratch.write("os.img", android_package(c.size, 5));
        const RunResult result =
            run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img",
                      "--non_android_os", "--output", "update.img"},
                     scratch.dir().string());
        ASSERT_EQ(result.status, 0) << result.out;
        const Bytes image = read_file(scratch.path("update.img"));
        ASSERT_EQ(image.size(), 102 + 100 + c.size + 32);
        EXPECT_EQ(get_u16le(image, 41), c.mib) << c.size;
        // The OS type is 0 here, where an Android image has 1. The two fields change together.
        EXPECT_EQ(get_u32le(image, 45), 0u) << c.size;
    }
}

// Holds one refused command line. The expected line leaves out the start line and the final
// newline, which the loop adds, and may itself contain a newline where the tool explains a missing
// version.
struct Refusal {
    std::string name;
    std::vector<std::string> args;
    std::string line;
    bool posix_only = false;  // names a POSIX device
};

TEST(Pack, RefusalsLeaveTheOutputAsItWas) {
    // pack's words for the inputs and output below, but for the options a case changes.
    const auto pack_with = [](const std::map<std::string, std::string>& changed) {
        std::vector<std::string> words = {"pack"};
        // Only the first pair spells out its type; the braced pairs behind it take that type.
        // Removing it would leave the list without a type to loop over.
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"--chip", "QV86"},
                                          {"--loader", "loader.bin"},
                                          {"--os_image", "os.img"},
                                          {"--output", "update.img"}}) {
            // A changed option keeps its place and gets the new value, so the cases differ in
            // values and not in the order of the words.
            const auto other = changed.find(name);
            words.push_back(name);
            words.push_back(other != changed.end() ? other->second : value);
        }
        return words;
    };
    // When the OS image does not suit the chip, the expected message tells what was looked for
    // and, where it can be told, what the file is instead. The case of the overlong chip name aims
    // at a new output, so a file created too early would show up among the entries.
    const Refusal cases[] = {
        {"invalid chip", pack_with({{"--chip", "QV1"}}), "invalid chip ['QV1']"},
        {"chip too long", pack_with({{"--chip", "QV12345"}, {"--output", "new.img"}}),
         "invalid chip ['QV12345']"},
        {"missing loader", pack_with({{"--loader", "none.bin"}}), "none.bin is not exist"},
        {"missing OS image", pack_with({{"--os_image", "none.img"}}), "none.img is not exist"},
        {"no version", pack_with({{"--os_image", "plain.img"}}),
         "get version failed\nQV86 expects an Android package as OS image: the tag QVAF at offset "
         "0, the version at offset 132"},
        {"package for a flax chip", pack_with({{"--chip", "QVFLAX"}}),
         "get version failed\nQVFLAX expects the tag QVflaxFW at offsets 504-511 of the OS image; "
         "os.img is an Android package (tag QVAF at "
         "offset 0)"},
        {"flax sector for a package chip", pack_with({{"--os_image", "flax.img"}}),
         "get version failed\nQV86 expects an Android package as OS image: the tag QVAF at offset "
         "0, the version at offset 132; flax.img is a flax-class image (tag QVflaxFW at offsets "
         "504-511)"},
        {"short image for a flax chip",
         pack_with({{"--chip", "qvflax"}, {"--os_image", "plain.img"}}),
         "get version failed\nqvflax expects the tag QVflaxFW at offsets 504-511 of the OS image; "
         "plain.img is only 300 bytes long"},
        {"loader is a directory", pack_with({{"--loader", "dir"}}), "dir is not a regular file"},
        {"OS image is a directory", pack_with({{"--os_image", "dir"}}),
         "dir is not a regular file"},
        {"output is the loader", pack_with({{"--output", "./loader.bin"}}),
         "refusing to overwrite ./loader.bin: it is the input loader.bin"},
        {"output is the OS image by another name", pack_with({{"--output", "os-link.img"}}),
         "refusing to overwrite os-link.img: it is the input os.img"},
        {"output is a device", pack_with({{"--output", "/dev/null"}}),
         "cannot create /dev/null: not a regular file", true},
        {"output is a directory", pack_with({{"--output", "dir"}}),
         "cannot create dir: Is a directory"},
    };
    for (const Refusal& c : cases) {
        if (c.posix_only && tool_is_windows()) {
            continue;
        }
        Scratch scratch;
        // The inputs are made anew for each case, so damage done by one refusal cannot hide in the
        // next.
        const Bytes loader = pattern(100, 2);
        const Bytes os_image = android_package(300, 1);
        const Bytes previous = bytes_of("an image from yesterday");
        scratch.write("loader.bin", loader);
        scratch.write("os.img", os_image);
        scratch.write("plain.img", pattern(300));
        Bytes flax_sector(512);
        // The sector holds the flax tag and otherwise zeros. That is enough for the tool to
        // recognise its kind when a package chip is asked for.
        std::ranges::copy(std::string_view("QVflaxFW"), flax_sector.begin() + 504);
        scratch.write("flax.img", flax_sector);
        scratch.write("update.img", previous);
        std::filesystem::create_directory(scratch.path("dir"));
        // A hard link gives the OS image a second name with nothing in common with the first, so
        // comparing path names alone would not find that the output is an input.
        std::filesystem::create_hard_link(scratch.path("os.img"), scratch.path("os-link.img"));
        // The names are recorded after the last fixture is made and compared after the run, which
        // also catches a temporary file left behind.
        const auto before = scratch.entries();

        const RunResult result = run_tool(c.args, scratch.dir().string());
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.out, START + c.line + "\n") << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        // The status and message alone would not show a partly written output, so the names and
        // the contents of the old image and both inputs are compared too.
        EXPECT_EQ(scratch.entries(), before) << c.name;
        EXPECT_EQ(read_file(scratch.path("update.img")), previous) << c.name;
        EXPECT_EQ(read_file(scratch.path("loader.bin")), loader) << c.name;
        EXPECT_EQ(read_file(scratch.path("os.img")), os_image) << c.name;
    }
}

TEST(Pack, ReplacesThroughLinksAndKeepsPermissions) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    scratch.write("kept.img", bytes_of("old"));
    ::chmod(scratch.path("kept.img").c_str(), 0640);
    // The link's target is relative to the link's own directory, so kept.img is the file to be
    // replaced.
    std::filesystem::create_symlink("kept.img", scratch.path("link.img"));
    // The tool inherits this umask, which makes the mode of the new file predictable: 0666 less
    // 022 is 0644. The existing file keeps its 0640, whatever the umask says.
    const mode_t old_umask = ::umask(022);
    for (const char* output : {"link.img", "fresh.img"}) {
        const RunResult result = run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin",
                                           "--os_image", "os.img", "--output", output},
                                          scratch.dir().string());
        EXPECT_EQ(result.status, 0) << output << result.out;
    }
    ::umask(old_umask);
    // The link has to survive and its target has to hold the new image of 534 bytes. Replacing the
    // link itself would leave kept.img with its old contents.
    EXPECT_TRUE(std::filesystem::is_symlink(scratch.path("link.img")));
    EXPECT_EQ(read_file(scratch.path("kept.img")).size(), 534u);
    struct stat kept {};
    struct stat fresh {};
    ::stat(scratch.path("kept.img").c_str(), &kept);
    ::stat(scratch.path("fresh.img").c_str(), &fresh);
    // The mask removes the file type from st_mode and keeps the permission, set-ID and sticky
    // bits.
    EXPECT_EQ(kept.st_mode & 07777, 0640u);
    EXPECT_EQ(fresh.st_mode & 07777, 0644u);
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"fresh.img", "kept.img", "link.img",
                                                           "loader.bin", "os.img"}));
}

// A new image, and new pieces when it is unpacked, are read-write for all less the umask, as a
// plain create would make them.
TEST(Pack, NewFilesAreReadWriteLessTheUmask) {
    SKIP_UNLESS_POSIX_TOOL();
    // Each mode is 0666 with the umask's bits taken out: 027 removes group write and all rights of
    // others, which leaves 0640.
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{022, 0644}, {027, 0640}, {002, 0664}, {077, 0600}, {0, 0666}};
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.write("loader.bin", pattern(100));
        scratch.write("os.img", android_package(300, 1));
        std::filesystem::create_directory(scratch.path("out"));
        // Both commands run under the changed umask. It is restored before the first ASSERT,
        // because a failing ASSERT leaves the function and later tests would inherit the value.
        const mode_t old_umask = ::umask(c.umask);
        const RunResult packed = run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin",
                                           "--os_image", "os.img", "--output", "update.img"},
                                          scratch.dir().string());
        const RunResult unpacked = run_tool(
            {"unpack", "--update_image", "update.img", "--output", "out"}, scratch.dir().string());
        ::umask(old_umask);
        ASSERT_EQ(packed.status, 0) << packed.out;
        ASSERT_EQ(unpacked.status, 0) << unpacked.out;
        // The image and the three unpacked pieces are checked alike, so pack and unpack have to
        // agree on how new files get their mode.
        for (const char* made : {"update.img", "out/boot.bin", "out/firmware.img", "out/md5.bin"}) {
            struct stat status {};
            ASSERT_EQ(::stat(scratch.path(made).c_str(), &status), 0) << made;
            EXPECT_EQ(status.st_mode & 07777, c.mode)
                << made << " under umask 0" << std::oct << c.umask;
        }
    }
}

// The entries of DIRECTORY once FUSE has let go of the files the tool had open: a file removed
// while open is kept as a .fuse_hidden name until the kernel's release of it, which it sends
// after the process has ended, without waiting for the driver.
std::vector<std::string> entries_once_released(const std::string& directory) {
    const auto hidden = [](const std::vector<std::string>& entries) {
        return std::any_of(entries.begin(), entries.end(), [](const std::string& name) {
            return name.starts_with(".fuse_hidden");
        });
    };
    std::vector<std::string> entries = Scratch::entries_of(directory);
    // The wait is bounded at 200 tries of 25 ms, about 5 seconds. After that the list is returned
    // with the hidden name still in it, and the caller's comparison fails.
    for (int tries = 0; hidden(entries) && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        entries = Scratch::entries_of(directory);
    }
    return entries;
}

// Every signal whose default action ends the process leaves the directory as it was: here,
// where the image has no name until it is complete (even SIGKILL then leaves nothing), and on
// FAT, where it has a hidden temporary name that the signal handler removes.
TEST(Pack, ASignalThatEndsThePackLeavesNothingBehind) {
    SKIP_UNLESS_POSIX_TOOL();
    SkippedCases skipped;
    Scratch scratch;
    FuseDisk fat(scratch, FuseDisk::Kind::fat, 128);
    // The sizes keep the tool busy long enough for a signal to land during the copy. At the rate
    // noted below, 8 MiB take about 0.4 seconds on FAT, while the faster scratch directory needs
    // 256 MiB.
    const struct {
        std::string name;
        std::string directory;
        std::size_t os_image_size;
    } places[] = {
        {"scratch", scratch.path("work"), 256u << 20},
        {"FAT", fat.path(), 8u << 20},  // FUSE FAT writes about 20 MB/s
    };
    std::filesystem::create_directory(scratch.path("work"));
    for (const auto& place : places) {
        // A disk that could not be mounted drops only its own cases, and the reason is noted for
        // the end of the test.
        if (place.name == "FAT" && !fat.mounted()) {
            skipped.note("FAT", fat.reason());
            continue;
        }
        // The files are written once for each place. Every signal has to leave them as they were,
        // so the same three serve all the runs that follow.
        write_file(place.directory + "/loader.bin", pattern(100));
        write_file(place.directory + "/os.img", android_package(place.os_image_size, 1));
        write_file(place.directory + "/update.img", bytes_of("previous"));
        // Not SIGPIPE: tolvane ignores it, so that a reader of standard output that goes away
        // does not end a pack (standard_output_test).
        std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGUSR1};
        // Where the temporary has a name, every other signal that ends a process too.
        if (!makes_unnamed_files(place.directory)) {
            signals.insert(signals.end(), {SIGALRM, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
                                           SIGPWR, SIGSTKFLT});
            // The limits of the real-time signals are settled at run time on Linux, because the C
            // library keeps some for itself. Hence a loop and not a fixed list.
            for (int real_time = SIGRTMIN; real_time <= SIGRTMAX; ++real_time) {
                signals.push_back(real_time);
            }
        }
        // SIGKILL cannot be caught: only an unnamed file is sure to leave nothing.
        if (makes_unnamed_files(place.directory)) {
            signals.push_back(SIGKILL);
        } else if (place.name == "scratch") {
            skipped.note("SIGKILL", TOLVANE_LINUX_CALLS
                                        ? "the scratch file system has no unnamed files"
                                        : "the portable POSIX build makes no unnamed files");
        }
        for (int signal_number : signals) {
            RunningTool tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                              "os.img", "--output", "update.img"},
                             place.directory);
            ASSERT_TRUE(tool.started());
            // The signal must not arrive during the checks before writing. This line tells that
            // the copy of the OS image has begun, so there is unfinished output to clean up.
            ASSERT_TRUE(tool.printed("writing os.img..."));
            tool.signal(signal_number);
            const RunResult result = tool.wait();
            // A process ended by a signal is reported as 128 plus the signal's number, as shells
            // do: SIGTERM, 15, gives 143.
            EXPECT_EQ(result.status, 128 + signal_number) << place.name << " " << signal_number;
            // The names are read through the waiting helper, since on FUSE a removed file may stay
            // visible for a moment after the process has ended.
            EXPECT_EQ(entries_once_released(place.directory),
                      (std::vector<std::string>{"loader.bin", "os.img", "update.img"}))
                << place.name << " " << signal_number;
            EXPECT_EQ(read_file(place.directory + "/update.img"), bytes_of("previous"))
                << place.name << " " << signal_number;
        }
    }
    END_WITH_SKIPPED_CASES(skipped);
}

// Under nohup, or `trap '' HUP`, the hang-up was meant to pass by: the pack goes on.
TEST(Pack, ASignalIgnoredAtTheStartStaysIgnored) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(64u << 20, 1));
    struct sigaction ignore {};
    struct sigaction previous {};
    // An ignored signal stays ignored across fork and exec, so the tool starts out with SIGHUP
    // ignored. The old handling is restored only after the tool was created; restoring it earlier
    // would undo the setup.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &previous);
    RunningTool tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img",
                      "--output", "update.img"},
                     scratch.dir().string());
    ::sigaction(SIGHUP, &previous, nullptr);
    ASSERT_TRUE(tool.started());
    // The hang-up is sent while the 64 MiB are being copied. Sent later, it could miss the process
    // and the test would prove nothing.
    ASSERT_TRUE(tool.printed("writing os.img..."));
    tool.signal(SIGHUP);
    const RunResult result = tool.wait();
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(result.out.ends_with("packing update.img ok.\n")) << result.out;
    // The image has to be complete: 67108864 bytes of OS image plus 234 for head, loader and
    // trailer.
    EXPECT_EQ(std::filesystem::file_size(scratch.path("update.img")), (64u << 20) + 102 + 100 + 32);
}

// An output whose directory is the root (/u.img, the temporary beside it in /), and outputs
// reached through links whose targets lie in a subfolder, relative to the link's folder: the
// target takes the new contents, the link stays, nothing is left beside either.
TEST(Pack, OutputsInTheRootDirectoryAndThroughLinksIntoSubfolders) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    const std::string dir = scratch.dir().string();
    // The fixed release time makes two runs on the same inputs give identical bytes. Without it
    // each image would carry its own time and could not be compared with the reference.
    const std::vector<std::string> pack = {"pack",     "--chip",         "QV86",
                                           "--loader", "loader.bin",     "--os_image",
                                           "os.img",   "--release_time", "2026-01-02T03:04:05"};
    const auto packing = [&](const std::string& output) {
        std::vector<std::string> args = pack;
        args.insert(args.end(), {"--output", output});
        return run_tool(args, dir);
    };
    // The reference is packed to a plain name first; the outputs reached in other ways are
    // compared with it byte for byte.
    ASSERT_EQ(packing("reference.img").status, 0);
    const Bytes image = read_file(scratch.path("reference.img"));

    std::filesystem::create_directories(scratch.path("sub"));
    std::filesystem::create_directories(scratch.path("folder"));
    scratch.write("sub/real.img", bytes_of("old"));
    scratch.write("folder/real.img", bytes_of("old"));
    // The targets are resolved from the directory of each link: real.img inside folder means
    // folder/real.img. The target of chain.img does not exist yet, so packing through that link
    // has to create sub/chained.img.
    std::filesystem::create_symlink("sub/real.img", scratch.path("link.img"));
    std::filesystem::create_symlink("real.img", scratch.path("folder/link.img"));
    std::filesystem::create_symlink("../sub/chained.img", scratch.path("folder/chain.img"));
    for (const auto& [output, target] :
         {std::pair{"link.img", "sub/real.img"}, std::pair{"folder/link.img", "folder/real.img"},
          std::pair{"folder/chain.img", "sub/chained.img"}}) {
        const RunResult result = packing(output);
        EXPECT_EQ(result.status, 0) << output << ": " << result.out;
        EXPECT_TRUE(std::filesystem::is_symlink(scratch.path(output))) << output;
        EXPECT_EQ(read_file(scratch.path(target)), image) << output;
    }
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"folder", "link.img", "loader.bin",
                                                           "os.img", "reference.img", "sub"}));
    // Both folders are listed because a temporary file could be left beside the link or beside its
    // target.
    EXPECT_EQ(Scratch::entries_of(scratch.path("sub")),
              (std::vector<std::string>{"chained.img", "real.img"}));
    EXPECT_EQ(Scratch::entries_of(scratch.path("folder")),
              (std::vector<std::string>{"chain.img", "link.img", "real.img"}));

    // The link cases are finished at this point, so a skip here leaves out only the part about the
    // root directory.
    if (::access("/", W_OK) != 0) {
        GTEST_SKIP() << "the root directory is not writable here: the links were tested";
    }
    // The process number keeps simultaneous runs of this test from using the same names in the
    // shared root directory.
    const std::string in_root = "/tolvane-test-" + std::to_string(::getpid());
    // Removes the two files when the test function is left, whichever way that happens. Removing a
    // name that does not exist is no error, so it does not matter how far the test got.
    struct Removed {
        std::string prefix;
        ~Removed() {
            for (const char* end : {".img", ".bin"}) {
                std::filesystem::remove(prefix + end);
            }
        }
    } removed{in_root};
    // Only the temporaries of this run's own outputs: other runs of this test (another build,
    // another user) write into the root directory at the same time.
    const auto root_entries = [&] {
        std::vector<std::string> names;
        for (const std::string& name : Scratch::entries_of("/")) {
            // substr(1) drops the leading slash, so for process 42 the names looked for start with
            // .tolvane-test-42. and a final dot. The dot at the end keeps process 421 from
            // matching.
            if (name.starts_with("." + in_root.substr(1) + ".")) {
                names.push_back(name);
            }
        }
        return names;
    };
    const auto before = root_entries();
    const RunResult packed = packing(in_root + ".img");
    EXPECT_EQ(packed.status, 0) << packed.out;
    EXPECT_EQ(read_file(in_root + ".img"), image);
    // Extract both reads from the root directory and writes there, so its output takes the same
    // path through a parent of just a slash.
    const RunResult extracted = run_tool({"extract", "--update_image", in_root + ".img", "--piece",
                                          "loader", "--output", in_root + ".bin"},
                                         dir);
    EXPECT_EQ(extracted.status, 0) << extracted.out;
    EXPECT_EQ(read_file(in_root + ".bin"), pattern(100));
    EXPECT_EQ(root_entries(), before);
}

// A named pipe already at an output is refused before the first byte is written (not once the
// whole image is), and stays: pack, repack, extract, and a piece of unpack.
TEST(Pack, ANamedPipeAtTheOutputIsRefusedBeforeWriting) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    const std::string dir = scratch.dir().string();
    ASSERT_EQ(run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img",
                        "--output", "u.img"},
                       dir)
                  .status,
              0);
    std::filesystem::create_directory(scratch.path("out"));
    ASSERT_EQ(::mkfifo(scratch.path("pipe").c_str(), 0644), 0);
    // The pipe stands where unpack would put the trailer. The refusal has to come before the
    // loader and OS image pieces are made, which the listing of out checks at the end.
    ASSERT_EQ(::mkfifo(scratch.path("out/md5.bin").c_str(), 0644), 0);
    const struct {
        std::vector<std::string> args;
        // The expected output goes straight from the start line to the refusal. A line about
        // writing the head in between would mean that the check came too late.
        std::string out;
    } cases[] = {
        {{"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img", "--output",
          "pipe"},
         "packing update.img start...\ncannot create pipe: not a regular file\n"},
        {{"repack", "--update_image", "u.img", "--chip", "QV86", "--output", "pipe"},
         "repacking update.img start...\ncannot create pipe: not a regular file\n"},
        {{"extract", "--update_image", "u.img", "--piece", "loader", "--output", "pipe"},
         "extracting update.img start...\ncannot create pipe: not a regular file\n"},
        {{"unpack", "--update_image", "u.img", "--output", "out"},
         "unpacking update.img start...\ncannot create out/md5.bin: not a regular file\n"},
    };
    for (const auto& c : cases) {
        const RunResult result = run_tool(c.args, dir);
        EXPECT_EQ(result.status, 1) << c.args[0];
        EXPECT_EQ(result.out, c.out) << c.args[0];
    }
    // Asking for the type does not open the pipe. Opening it for reading would block until
    // something opened it for writing.
    EXPECT_EQ(std::filesystem::status(scratch.path("pipe")).type(),
              std::filesystem::file_type::fifo);
    EXPECT_EQ(Scratch::entries_of(scratch.path("out")), (std::vector<std::string>{"md5.bin"}));
}

// Something other than a file that takes the output's place while pack works is not swapped
// away: it stays where it is and pack fails.
TEST(Pack, WhatAppearsAtTheOutputMeanwhileIsNotSwappedAway) {
    SKIP_UNLESS_POSIX_TOOL();
    const struct {
        std::string name;
        // Puts the obstacle at the given path. It is called after the old image was removed, so
        // the name is free.
        std::function<void(const std::string&)> make;
        std::string reason;
    } cases[] = {
        {"directory", [](const std::string& path) { std::filesystem::create_directory(path); },
         "Is a directory"},
        {"named pipe", [](const std::string& path) { ::mkfifo(path.c_str(), 0644); },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.write("loader.bin", pattern(100));
        // 256 MiB leave time to swap the output while the copy is running.
        scratch.write("os.img", android_package(256u << 20, 1));
        scratch.write("update.img", bytes_of("previous"));
        RunningTool tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                          "os.img", "--output", "update.img"},
                         scratch.dir().string());
        ASSERT_TRUE(tool.started());
        // The check made before writing has passed once this line appears, so what is put at the
        // output now can be noticed only when the finished image is to take its name.
        ASSERT_TRUE(tool.printed("writing os.img..."));
        std::filesystem::remove(scratch.path("update.img"));
        c.make(scratch.path("update.img"));
        const RunResult result = tool.wait();
        EXPECT_EQ(result.status, 1) << c.name;
        // The message says cannot write, not cannot create as in the refusals before writing,
        // because the failure comes at the end of the run.
        EXPECT_TRUE(result.out.ends_with("\ncannot write update.img: " + c.reason + "\n"))
            << c.name << result.out;
        // The three names show that the temporary image is gone and that something still stands at
        // update.img; the next check makes sure that it is not a regular file.
        EXPECT_EQ(scratch.entries(),
                  (std::vector<std::string>{"loader.bin", "os.img", "update.img"}))
            << c.name;
        EXPECT_FALSE(std::filesystem::is_regular_file(scratch.path("update.img"))) << c.name;
    }
}

// Replacing a file keeps its owner and group where the process may set them; where it may
// not, the set-user-ID and set-group-ID bits do not survive on a file of another owner.
TEST(Pack, ReplacingKeepsOwnerAndGroupOrDropsTheSetIdBits) {
    SKIP_UNLESS_POSIX_TOOL();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to make files of other owners";
    }
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    if (nobody == nullptr || nogroup == nullptr) {
        GTEST_SKIP() << "needs the user nobody and the group nogroup";
    }
    // This prefix starts the tool with the user and group numbers of nobody and without
    // supplementary groups, so no membership of root is carried over.
    const std::vector<std::string> as_nobody = {
        "setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
        "--regid=" + std::to_string(nogroup->gr_gid), "--clear-groups"};
    // The other user may be unable to reach the tool, for example when a parent directory is
    // closed to it. That would say nothing about pack, so the test is skipped.
    if (const auto reason = tool_out_of_reach_through(as_nobody)) {
        GTEST_SKIP() << *reason;
    }
    // The columns starting with old describe the file before the run, the others what is expected
    // after it. Root can hand the new file to the old owner, so 06755 is kept. Nobody cannot, so
    // the file becomes its own and 06755 shrinks to 0755.
    const struct {
        std::string name;
        std::vector<std::string> runner;
        uid_t old_owner;
        gid_t old_group;
        mode_t old_mode;
        uid_t owner;
        gid_t group;
        mode_t mode;
    } cases[] = {
        {"root over nobody's set-ID file",
         {},
         nobody->pw_uid,
         nogroup->gr_gid,
         06755,
         nobody->pw_uid,
         nogroup->gr_gid,
         06755},
        {"root over root:nogroup", {}, 0, nogroup->gr_gid, 0664, 0, nogroup->gr_gid, 0664},
        {"nobody over root's set-ID file", as_nobody, 0, 0, 06755, nobody->pw_uid, nogroup->gr_gid,
         0755},
    };
    for (const auto& c : cases) {
        // The directory is opened to everyone next, because the last case runs as nobody and has
        // to create the new image in it.
        Scratch scratch;
        ::chmod(scratch.dir().c_str(), 0777);
        scratch.write("loader.bin", pattern(100));
        scratch.write("os.img", android_package(300, 1));
        const std::string output = scratch.write("update.img", bytes_of("old"));
        // The owner is set before the mode, because on Linux changing the owner of an executable
        // file clears its set-ID bits and the 06755 would be lost.
        ASSERT_EQ(::chown(output.c_str(), c.old_owner, c.old_group), 0);
        ASSERT_EQ(::chmod(output.c_str(), c.old_mode), 0);
        const RunResult result =
            run_tool_through(c.runner,
                             {"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                              "os.img", "--output", "update.img"},
                             scratch.dir().string());
        EXPECT_EQ(result.status, 0) << c.name << result.out;
        struct stat status {};
        ASSERT_EQ(::stat(output.c_str(), &status), 0);
        // The size proves that the old three bytes were replaced, so the owner and mode below
        // belong to the new image.
        EXPECT_EQ(status.st_size, 534) << c.name;
        EXPECT_EQ(status.st_uid, c.owner) << c.name;
        EXPECT_EQ(status.st_gid, c.group) << c.name;
        EXPECT_EQ(status.st_mode & 07777, c.mode) << c.name;
    }
}

// /dev/stdout redirected to a file replaces that file, however long its path: the target of
// /proc/self/fd/1 is longer than the 64 bytes its link claims.
TEST(Pack, OutputThroughStandardOutputFromADeepDirectory) {
    SKIP_UNLESS_POSIX_TOOL();
    SKIP_IF_MISSING(missing_descriptor_names());
    Scratch scratch;
    const std::string deep =
        scratch.path("a-directory-whose-name-is-long/and-another-one-below-it/and-one-more");
    std::filesystem::create_directories(deep);
    // The test depends on a path longer than 64 bytes, so that is checked and not just assumed
    // from the names above.
    ASSERT_GT(deep.size(), 64u);
    const Bytes loader = pattern(100);
    const Bytes os_image = android_package(300, 1);
    write_file(deep + "/loader.bin", loader);
    write_file(deep + "/os.img", os_image);
    // The shell receives the tool as $0 and its arguments as $@, opens out.img as standard output
    // and then replaces itself with the tool. So /dev/stdout names that file.
    const RunResult result = run_tool_through(
        {"sh", "-c", "exec \"$0\" \"$@\" > out.img"},
        {"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img", "--output",
         "/dev/stdout", "--release_time", "2026-01-02T03:04:05"},
        deep);
    EXPECT_EQ(result.status, 0);
    const Bytes image = read_file(deep + "/out.img");
    // Exactly 534 bytes also means that none of the progress lines, for which standard output is
    // the usual place, ended up in the image.
    ASSERT_EQ(image.size(), 534u);
    EXPECT_EQ(Bytes(image.begin() + 102, image.begin() + 202), loader);
    EXPECT_EQ(Bytes(image.begin() + 202, image.begin() + 502), os_image);
    EXPECT_EQ(Scratch::entries_of(deep),
              (std::vector<std::string>{"loader.bin", "os.img", "out.img"}));
    // The scratch directory itself gained no entry, so no temporary file was placed outside the
    // deep directory.
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"a-directory-whose-name-is-long"});
}

// On a case-insensitive file system another spelling of an input is that input, even where
// the driver gives each spelling its own inode number; on a case-sensitive one it is another
// file and is replaced.
TEST(Pack, AnotherSpellingOfAnInputIsRefusedWhereTheFileSystemIgnoresCase) {
    SKIP_UNLESS_POSIX_TOOL();
    SkippedCases skipped;
    Scratch scratch;
    FuseDisk fat(scratch, FuseDisk::Kind::fat, 64);
    FuseDisk exfat(scratch, FuseDisk::Kind::exfat, 64);
    // Each disk gets one case where only the file name is spelled otherwise and one where the
    // directory differs too. The last row uses the scratch directory to show that the refusal
    // depends on the file system.
    const struct {
        std::string name;
        const FuseDisk* disk;  // none: the scratch directory
        std::string directory;
        std::string output;  // relative to directory
        std::string line;    // empty: the pack succeeds
    } cases[] = {
        {"FAT, same directory", &fat, fat.path(), "t/OS.IMG",
         "refusing to overwrite t/OS.IMG: it is the input t/os.img"},
        {"FAT, directory spelled otherwise", &fat, fat.path(), "T/Loader.Bin",
         "refusing to overwrite T/Loader.Bin: it is the input t/loader.bin"},
        {"exFAT, same directory", &exfat, exfat.path(), "t/OS.IMG",
         "refusing to overwrite t/OS.IMG: it is the input t/os.img"},
        {"exFAT, directory spelled otherwise", &exfat, exfat.path(), "T/Loader.Bin",
         "refusing to overwrite T/Loader.Bin: it is the input t/loader.bin"},
        {"case-sensitive", nullptr, scratch.path("work"), "t/OS.IMG", ""},
    };
    std::filesystem::create_directory(scratch.path("work"));
    for (const auto& c : cases) {
        if (c.disk != nullptr && !c.disk->mounted()) {
            skipped.note(c.name, c.disk->reason());
            continue;
        }
        std::filesystem::create_directories(c.directory + "/t");
        const Bytes loader = pattern(100);
        const Bytes os_image = android_package(300, 1);
        write_file(c.directory + "/t/loader.bin", loader);
        write_file(c.directory + "/t/os.img", os_image);
        const RunResult result = run_tool({"pack", "--chip", "QV86", "--loader", "t/loader.bin",
                                           "--os_image", "t/os.img", "--output", c.output},
                                          c.directory);
        // Where case matters, OS.IMG is a file of its own and gets the full image.
        if (c.line.empty()) {
            EXPECT_EQ(result.status, 0) << c.name << result.out;
            EXPECT_EQ(read_file(c.directory + "/" + c.output).size(), 534u) << c.name;
        } else {
            EXPECT_EQ(result.status, 1) << c.name;
            EXPECT_EQ(result.out, START + c.line + "\n") << c.name;
        }
        // Both inputs are compared in either branch: a refused pack must not have touched them,
        // and a successful one must have written beside them.
        EXPECT_EQ(read_file(c.directory + "/t/loader.bin"), loader) << c.name;
        EXPECT_EQ(read_file(c.directory + "/t/os.img"), os_image) << c.name;
        // The FUSE FAT driver now and then refuses to remove a file just closed; the next
        // case writes its inputs again, so a directory left behind changes nothing.
        std::error_code left_behind;
        std::filesystem::remove_all(c.directory + "/t", left_behind);
    }
    END_WITH_SKIPPED_CASES(skipped);
}

// An output name as long as the file system allows is written, on a file system with
// unnamed files and on one with named temporaries alike.
TEST(Pack, AnOutputNameOfTheLongestLengthIsWritten) {
    SKIP_UNLESS_POSIX_TOOL();
    SkippedCases skipped;
    Scratch scratch;
    FuseDisk exfat(scratch, FuseDisk::Kind::exfat, 64);
    std::filesystem::create_directory(scratch.path("work"));
    // 251 letters and the 4 of .img reach the limit for one name, so a temporary name made by
    // adding characters to the output's would no longer fit.
    const std::string name = std::string(251, 'n') + ".img";  // 255 bytes
    // The mount point is part of the list even when nothing is mounted on it; the check below then
    // skips it.
    for (const std::string& directory : {scratch.path("work"), exfat.path()}) {
        if (directory == exfat.path() && !exfat.mounted()) {
            skipped.note("exFAT", exfat.reason());
            continue;
        }
        write_file(directory + "/loader.bin", pattern(100));
        write_file(directory + "/os.img", android_package(300, 1));
        const RunResult result = run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin",
                                           "--os_image", "os.img", "--output", name},
                                          directory);
        EXPECT_EQ(result.status, 0) << directory << result.out;
        EXPECT_EQ(read_file(directory + "/" + name).size(), 534u) << directory;
        // The expected names are in alphabetical order, with the long one between loader.bin and
        // os.img.
        EXPECT_EQ(Scratch::entries_of(directory),
                  (std::vector<std::string>{"loader.bin", name, "os.img"}))
            << directory;
    }
    END_WITH_SKIPPED_CASES(skipped);
}

TEST(Pack, AnInputThatShrinksWhilePackingIsAFailure) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    // The file begins as a real package so that the version is found; growing it afterwards adds
    // only zeros behind those 4096 bytes.
    const std::string os_image = scratch.write("os.img", android_package(4096, 1));
    constexpr std::uint64_t SIZE = 1024ull * 1024 * 1024;  // sparse; takes a while to copy
    std::filesystem::resize_file(os_image, SIZE);
    RunningTool tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img",
                      "--output", "update.img"},
                     scratch.dir().string());
    ASSERT_TRUE(tool.started());
    // Once the output is being written, the OS image shrinks under it.
    ASSERT_TRUE(tool.printed("writing os.img..."));
    std::filesystem::resize_file(os_image, 1000);
    const RunResult result = tool.wait();
    EXPECT_EQ(result.status, 1) << result.out;
    // How much was copied before the file shrank depends on timing, so any number is accepted
    // there. The total is the 1 GiB measured at the start.
    EXPECT_TRUE(std::regex_search(
        result.out, std::regex("\nos\\.img ended early: got [0-9]+ of 1073741824 bytes\n$")))
        << result.out;
    // Neither an output nor a temporary file remains, although writing had begun.
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img"}));
}

// Replacing an image needs room for the new one beside the old one, which stays until the
// new one is complete: without that room pack refuses before writing, saying how much is
// needed where. The Windows build reaches the disk by a drive letter and names that.
TEST(Pack, NotEnoughRoomIsRefusedBeforeWriting) {
    const struct {
        std::string name;
        std::size_t os_image_size;
        std::size_t old_image_size;  // 0: none
        // This text goes into a regular expression, so its brackets have to be escaped.
        std::string why;
    } cases[] = {
        {"larger than the disk", 200 * 1024, 0, ""},
        {"fits alone, not beside the old image", 40 * 1024, 40 * 1024,
         " \\(the old file stays until the new one is complete\\)"},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        // The disk has 64 KiB. An OS image of 200 KiB can never fit, while one of 40 KiB would fit
        // alone but not beside an old image of 40 KiB, which leaves at most 24 KiB.
        SmallDisk disk(scratch, 64 * 1024);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.reason();
        }
        std::optional<MappedDrive> drive;
        // Declared after the disk, so the drive letter is released before the disk it points to.
        if (tool_is_windows()) {
            drive.emplace('s', disk.path());
            if (!drive->mapped()) {
                GTEST_SKIP() << drive->reason();
            }
        }
        // The disk as the tool names it, and the output on it.
        const std::string place = drive ? drive->root() : disk.path();
        // A drive's root already ends in a separator, unlike the path of the disk.
        const std::string output = drive ? place + "update.img" : place + "/update.img";
        scratch.write("loader.bin", pattern(100));
        scratch.write("os.img", android_package(c.os_image_size, 1));
        const Bytes old_image = pattern(c.old_image_size, 3);
        if (c.old_image_size > 0) {
            write_file(disk.path() + "/update.img", old_image);
        }
        const RunResult result = run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin",
                                           "--os_image", "os.img", "--output", output},
                                          scratch.dir().string());
        EXPECT_EQ(result.status, 1) << c.name;
        // The amounts depend on what the file system uses for itself, so only their form is
        // checked. The path is quoted because characters such as the dot have a meaning of their
        // own in the expression.
        EXPECT_TRUE(std::regex_match(
            result.out,
            std::regex(regex_quoted(START + "cannot create " + output) +
                       ": No space left on device: [0-9.]+ KiB are needed in " +
                       regex_quoted(place) + " and [0-9.]+ KiB are free" + c.why + "\n")))
            << c.name << result.out;
        // The old image must still be the only entry, or the disk must be empty when there was
        // none.
        EXPECT_EQ(Scratch::entries_of(disk.path()), c.old_image_size > 0
                                                        ? std::vector<std::string>{"update.img"}
                                                        : std::vector<std::string>{})
            << c.name;
        if (c.old_image_size > 0) {
            EXPECT_EQ(read_file(disk.path() + "/update.img"), old_image) << c.name;
        }
    }
}

// A second pack over the first image, and a second unpack over the first pieces, replace
// them on every file system, also where rename does not replace an existing file (fusefat
// 0.3 refuses with "File exists"), and leave no temporary behind.
TEST(Pack, ASecondRunReplacesTheFirstOutputsOnEveryFileSystem) {
    SKIP_UNLESS_POSIX_TOOL();
    SkippedCases skipped;
    Scratch scratch;
    FuseDisk fat(scratch, FuseDisk::Kind::fat, 64);
    FuseDisk exfat(scratch, FuseDisk::Kind::exfat, 64);
    std::filesystem::create_directory(scratch.path("work"));
    const struct {
        std::string name;
        const FuseDisk* disk;  // none: the scratch directory
        std::string directory;
    } places[] = {
        {"scratch", nullptr, scratch.path("work")},
        {"FAT", &fat, fat.path()},
        {"exFAT", &exfat, exfat.path()},
    };
    for (const auto& place : places) {
        if (place.disk != nullptr && !place.disk->mounted()) {
            skipped.note(place.name, place.disk->reason());
            continue;
        }
        const std::string& at = place.directory;
        std::filesystem::create_directory(at + "/out");
        // The second run uses other contents and twice the sizes, 2000 bytes and 512 KiB after
        // 1000 bytes and 256 KiB, so outputs left from the first run cannot pass for new ones.
        for (unsigned run = 1; run <= 2; ++run) {
            // The inputs beside the scratch directory, each run's its own: fusefat 0.1a
            // rewrites no file. Not smaller: it also loses what copy_file_range puts into a
            // file of a few hundred bytes (pack finds it out: "ended early").
            const Bytes loader = pattern(1000 * run, run);
            const Bytes os_image = android_package((256u << 10) * run, run);
            const std::string inputs = scratch.path("inputs-" + std::to_string(run));
            std::filesystem::create_directory(inputs);
            write_file(inputs + "/loader.bin", loader);
            write_file(inputs + "/os.img", os_image);
            const RunResult packed =
                run_tool({"pack", "--chip", "QV86", "--loader", inputs + "/loader.bin",
                          "--os_image", inputs + "/os.img", "--output", "update.img"},
                         at);
            ASSERT_EQ(packed.status, 0) << place.name << " run " << run << ": " << packed.out;
            EXPECT_EQ(read_file(at + "/update.img").size(),
                      102 + loader.size() + os_image.size() + 32)
                << place.name << " run " << run;
            // The pieces are unpacked into the same directory in both runs, so the second unpack
            // has three existing files to replace.
            const RunResult unpacked =
                run_tool({"unpack", "--update_image", "update.img", "--output", "out"}, at);
            ASSERT_EQ(unpacked.status, 0) << place.name << " run " << run << ": " << unpacked.out;
            EXPECT_EQ(read_file(at + "/out/boot.bin"), loader) << place.name << " run " << run;
            EXPECT_EQ(read_file(at + "/out/firmware.img"), os_image)
                << place.name << " run " << run;
            // The next place uses the same folder names again, so each run clears its own away.
            std::filesystem::remove_all(inputs);
        }
        // These listings come after both runs, when a temporary file of either one would still be
        // there.
        EXPECT_EQ(Scratch::entries_of(at), (std::vector<std::string>{"out", "update.img"}))
            << place.name;
        EXPECT_EQ(Scratch::entries_of(at + "/out"),
                  (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin"}))
            << place.name;
    }
    END_WITH_SKIPPED_CASES(skipped);
}

// An image larger than the output's file system or the process may hold is refused before a
// byte is written, naming the limit.
TEST(Pack, AnImageTooLargeForItsPlaceIsRefusedBeforeWriting) {
    SKIP_UNLESS_POSIX_TOOL();
    SkippedCases skipped;
    Scratch scratch;
    // Room for the largest file FAT holds (the disk image is sparse): a driver that reports
    // the free space truly (fusefat 0.3) lets the largest image start.
    FuseDisk fat(scratch, FuseDisk::Kind::fat, 4200);
    scratch.write("loader.bin", pattern(100));
    const std::string os_image = scratch.write("os.img", android_package(4096, 1));
    // With an OS image of 4294967296 bytes the whole would be 234 bytes larger, the 4294967530 of
    // the message. Being sparse, the input takes up hardly any space itself.
    std::filesystem::resize_file(os_image, 1ull << 32);  // sparse
    scratch.write("small.img", android_package(4096, 1));
    const struct {
        std::string name;
        // These words are put in front of the tool's command. The shell lowers its own file-size
        // limit and then becomes the tool, which keeps the limit: 2 blocks of 512 bytes, against
        // an image of 4096 + 234 = 4330.
        std::vector<std::string> prefix;
        std::string os_image;
        std::string output;
        std::string line;
    } cases[] = {
        {"FAT",
         {},
         "os.img",
         "fat/update.img",
         "cannot create fat/update.img: File too large: the file would be 4294967530 bytes (4.0 "
         "GiB), and the FAT file system of fat holds at most 4294967295 bytes in one file; use "
         "exFAT or another file system"},
        {"ulimit -f",
         {"sh", "-c", "ulimit -f 2 && exec \"$0\" \"$@\""},
         "small.img",
         "update.img",
         "cannot create update.img: File too large: the file would be 4330 bytes (4.2 KiB), over "
         "the file-size limit of this process, 1024 bytes (ulimit -f)"},
    };
    for (const auto& c : cases) {
        if (c.name == "FAT" && !fat.mounted()) {
            skipped.note("FAT", fat.reason());
            continue;
        }
        // The expected message names the file system's type, so the case is left out where that
        // type cannot be found.
        if (c.name == "FAT" && missing_mount_table()) {
            skipped.note("FAT", *missing_mount_table());
            continue;
        }
        if (c.name == "FAT" && !TOLVANE_LINUX_CALLS) {
            // Linux names the file system's type only through statfs's f_type and /proc.
            skipped.note("FAT", "the portable POSIX build cannot tell FAT on Linux");
            continue;
        }
        const RunResult result =
            run_tool_through(c.prefix,
                             {"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                              c.os_image, "--output", c.output},
                             scratch.dir().string());
        EXPECT_EQ(result.status, 1) << c.name;
        // Only the start line comes before the refusal, so no writing was announced.
        EXPECT_EQ(result.out, START + c.line + "\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(scratch.path(c.output))) << c.name;
    }
    // One byte less is the largest file FAT holds: pack starts writing it (fusefat itself
    // fails past 2 GiB, so it is interrupted; large_image_test writes it whole).
    if (fat.mounted()) {
        const std::string largest = scratch.write("largest.img", android_package(4096, 1));
        // Taking off 102, 100 and 32 bytes makes the finished image exactly 4294967295 bytes, the
        // limit named in the message above.
        std::filesystem::resize_file(largest, 0xFFFFFFFFull - 102 - 100 - 32);
        RunningTool tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                          "largest.img", "--output", "fat/update.img"},
                         scratch.dir().string());
        EXPECT_TRUE(tool.printed("writing largest.img...")) << tool.output_so_far();
        tool.signal(SIGINT);
        EXPECT_EQ(tool.wait().status, 128 + SIGINT);
    }
    // Neither the refused image nor the interrupted one may leave a name on the disk.
    EXPECT_TRUE(Scratch::entries_of(fat.path()).empty());
    END_WITH_SKIPPED_CASES(skipped);
}

// An output under a file is under no directory: the system's own reason, and its cause, for
// root (who may write anywhere) and for any user, before a byte is written.
TEST(Commands, AnOutputUnderAFileIsNotADirectory) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    const std::string dir = scratch.dir().string();
    ASSERT_EQ(run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img",
                        "--output", "u.img"},
                       dir)
                  .status,
              0);
    const Bytes image = read_file(scratch.path("u.img"));
    // The first form asks for a name under a file, the second only adds a slash, and the third
    // goes one level deeper. All of them have to give the same reason.
    for (const std::string output : {"u.img/x", "u.img/", "u.img/x/y"}) {
        // For repack and extract, u.img is the input as well as the supposed directory, so a late
        // check could damage the file being read.
        const std::vector<std::vector<std::string>> commands = {
            {"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img", "--output",
             output},
            {"repack", "--update_image", "u.img", "--chip", "QV86", "--output", output},
            {"extract", "--update_image", "u.img", "--piece", "loader", "--output", output},
        };
        for (const auto& args : commands) {
            const RunResult result = run_tool(args, dir);
            EXPECT_EQ(result.status, 1) << args[0] << " " << output;
            // Only the end of the output is compared, since the start line differs from command to
            // command.
            EXPECT_TRUE(result.out.ends_with("\ncannot create " + output + ": Not a directory\n"))
                << args[0] << " " << output << "\n"
                << result.out;
        }
    }
    EXPECT_EQ(read_file(scratch.path("u.img")), image);
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img", "u.img"}));
}

// The file-size limit (ulimit -f) admits a file of exactly its size: an image of the limit is
// written, one a byte larger is refused before writing.
TEST(Pack, TheFileSizeLimitAdmitsAnImageOfExactlyItsSize) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    // sh counts ulimit -f in 512-byte blocks: 4 of them are 2048 bytes, 102 + 100 + 1814 + 32.
    scratch.write("exact.img", android_package(1814, 1));
    // One byte more in the OS image makes the whole 2049 bytes, the smallest size over the limit.
    scratch.write("over.img", android_package(1815, 1));
    const std::vector<std::string> limited = {"sh", "-c", "ulimit -f 4 && exec \"$0\" \"$@\""};
    const auto packing = [&](const std::string& os_image, const std::string& output) {
        return run_tool_through(limited,
                                {"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                                 os_image, "--output", output},
                                scratch.dir().string());
    };
    const RunResult exact = packing("exact.img", "exact-image.img");
    EXPECT_EQ(exact.status, 0) << exact.out;
    // The file has reached the limit to the byte, trailer included, so the end of the image was
    // not cut off.
    EXPECT_EQ(read_file(scratch.path("exact-image.img")).size(), 2048u);
    const RunResult over = packing("over.img", "over-image.img");
    EXPECT_EQ(over.status, 1) << over.out;
    EXPECT_EQ(over.out,
              "packing update.img start...\ncannot create over-image.img: File too large: "
              "the file would be 2049 bytes (2.0 KiB), over the file-size limit of this "
              "process, 2048 bytes (ulimit -f)\n");
    EXPECT_FALSE(std::filesystem::exists(scratch.path("over-image.img")));
}

// In a sticky directory a file may be replaced by its owner and by the directory's owner:
// both are let through the check made before writing, where another user's file is refused.
TEST(Commands, TheStickyDirectoryLetsTheFilesOwnerAndTheDirectorysOwnerReplace) {
    SKIP_UNLESS_POSIX_TOOL();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as a second user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "needs the user nobody";
    }
    const std::vector<std::string> as_nobody = {
        "setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
        "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    if (const auto reason = tool_out_of_reach_through(as_nobody)) {
        GTEST_SKIP() << *reason;
    }
    // The tool runs as nobody in each row. It may replace the file when nobody owns the directory
    // or the file, and is refused in the last row, where root owns both.
    const struct {
        std::string name;
        uid_t directory_owner;
        uid_t file_owner;
        int status;
    } cases[] = {
        {"the directory's owner replaces root's file", nobody->pw_uid, 0, 0},
        {"the file's owner replaces it in root's directory", 0, nobody->pw_uid, 0},
        {"another user's file in another user's directory", 0, 0, 1},
    };
    for (const auto& c : cases) {
        // The directory gets mode 0755 next, so nobody can enter it and read the inputs but not
        // create anything beside them.
        Scratch scratch;
        ::chmod(scratch.dir().c_str(), 0755);
        scratch.write("loader.bin", pattern(100));
        scratch.write("os.img", android_package(300, 1));
        const std::string sticky = scratch.path("sticky");
        std::filesystem::create_directory(sticky);
        ASSERT_EQ(::chown(sticky.c_str(), c.directory_owner, 0), 0);
        // Mode 01777 lets anyone create files in the directory, while the sticky bit restricts who
        // may remove or rename those of others.
        ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
        const std::string old = scratch.write("sticky/update.img", bytes_of("old"));
        // After this the file is made writable for everyone, so a refusal can come only from the
        // sticky directory and not from the file's own mode.
        ASSERT_EQ(::chown(old.c_str(), c.file_owner, 0), 0);
        ::chmod(old.c_str(), 0666);
        const RunResult result =
            run_tool_through(as_nobody,
                             {"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                              "os.img", "--output", "sticky/update.img"},
                             scratch.dir().string());
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.out;
        // A successful run leaves the image of 534 bytes, a refused one the three bytes of old.
        EXPECT_EQ(read_file(old).size(), c.status == 0 ? 534u : 3u) << c.name;
        EXPECT_EQ(Scratch::entries_of(sticky), (std::vector<std::string>{"update.img"})) << c.name;
    }
}

// When the directory keeps pack or unpack from giving the output its name, they say so
// before writing, and name the directory.
TEST(Commands, PermissionFailuresNameTheDirectoryBeforeWriting) {
    SKIP_UNLESS_POSIX_TOOL();
    SkippedCases skipped;
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as a second user and to mount";
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "needs the user nobody";
    }
    const std::vector<std::string> as_nobody = {
        "setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
        "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    // Asked once for the whole test; only the cases that run as nobody depend on the answer, and
    // the read-only mount runs as root.
    const auto out_of_reach = tool_out_of_reach_through(as_nobody);
    const std::vector<std::string> pack = {"pack",       "--chip",     "QV86",   "--loader",
                                           "loader.bin", "--os_image", "os.img", "--output"};
    const auto packing = [&](const std::string& output) {
        std::vector<std::string> args = pack;
        args.push_back(output);
        return args;
    };
    // In the first case nobody owns the file and may write to it, yet is refused: the new image
    // needs a name of its own in the directory, and that takes write permission there.
    const struct {
        std::string name;
        std::vector<std::string> runner;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"own file in a read-only directory", as_nobody, packing("locked/update.img"),
         "packing update.img start...\ncannot create locked/update.img: the directory locked is "
         "not writable: Permission denied"},
        {"another user's file in a sticky directory", as_nobody, packing("sticky/update.img"),
         "packing update.img start...\ncannot create sticky/update.img: it belongs to another "
         "user, and in the sticky directory sticky only its owner may replace it"},
        {"read-only file system",
         {},
         packing("read-only/update.img"),
         "packing update.img start...\ncannot create read-only/update.img: the directory "
         "read-only is not writable: Read-only file system"},
        {"unpack into a read-only directory",
         as_nobody,
         {"unpack", "--update_image", "image.img", "--output", "locked"},
         "unpacking update.img start...\ncannot create locked/boot.bin: the directory locked is "
         "not writable: Permission denied"},
    };
    for (const auto& c : cases) {
        if (out_of_reach && !c.runner.empty()) {
            skipped.note(c.name, *out_of_reach);
            continue;
        }
        // The whole set of directories is built for each case although the case uses one of them,
        // so the checks at the end can be the same for all.
        Scratch scratch;
        ::chmod(scratch.dir().c_str(), 0755);
        scratch.write("loader.bin", pattern(100));
        scratch.write("os.img", android_package(300, 1));
        scratch.write("image.img", image_bytes(ImageParts{}));
        std::filesystem::create_directory(scratch.path("locked"));
        // The old image is put in place before the directory loses its write permission.
        const std::string own = scratch.write("locked/update.img", bytes_of("old"));
        ASSERT_EQ(::chown(own.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ::chmod(own.c_str(), 0666);
        ASSERT_EQ(::chown(scratch.path("locked").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ::chmod(scratch.path("locked").c_str(), 0555);
        // This directory stays with root, as does the file in it, so nobody owns neither and the
        // sticky bit applies.
        std::filesystem::create_directory(scratch.path("sticky"));
        ::chmod(scratch.path("sticky").c_str(), 01777);
        ::chmod(scratch.write("sticky/update.img", bytes_of("old")).c_str(), 0666);
        std::filesystem::create_directory(scratch.path("read-only"));
        const bool read_only = ::mount("tmpfs", scratch.path("read-only").c_str(), "tmpfs",
                                       MS_RDONLY, "size=64k") == 0;
        // Failing to mount matters only to the case that needs the mount; the others go on without
        // it.
        if (!read_only && c.name == "read-only file system") {
            skipped.note(c.name, "cannot mount a read-only tmpfs here");
            continue;
        }
        const RunResult result = run_tool_through(c.runner, c.args, scratch.dir().string());
        // The mount is undone before the results are judged and before the scratch directory is
        // cleared away. MNT_DETACH takes it out of the tree even if something still uses it.
        if (read_only) {
            ::umount2(scratch.path("read-only").c_str(), MNT_DETACH);
        }
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.out, c.line + "\n") << c.name;
        // The old images are compared in every case, also where the tool was pointed at another
        // directory.
        EXPECT_EQ(read_file(own), bytes_of("old")) << c.name;
        EXPECT_EQ(read_file(scratch.path("sticky/update.img")), bytes_of("old")) << c.name;
        EXPECT_EQ(Scratch::entries_of(scratch.path("locked")),
                  std::vector<std::string>{"update.img"})
            << c.name;
        EXPECT_EQ(Scratch::entries_of(scratch.path("sticky")),
                  std::vector<std::string>{"update.img"})
            << c.name;
        ::chmod(scratch.path("locked").c_str(), 0755);
    }
    END_WITH_SKIPPED_CASES(skipped);
}

TEST(Pack, RefusesNamedPipesWithoutWaitingForAWriter) {
    SKIP_UNLESS_POSIX_TOOL();
    // The pipe takes the place of each input in turn, as the two are separate arguments.
    const struct {
        std::string loader;
        std::string os_image;
    } cases[] = {{"pipe", "os.img"}, {"loader.bin", "pipe"}};
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.write("loader.bin", pattern(100));
        scratch.write("os.img", android_package(300, 1));
        ASSERT_EQ(::mkfifo(scratch.path("pipe").c_str(), 0600), 0);
        RunningTool tool({"pack", "--chip", "QV86", "--loader", c.loader, "--os_image", c.os_image,
                          "--output", "update.img"},
                         scratch.dir().string());
        // Opening a pipe for reading normally blocks until a writer appears, and none does here.
        // The time limit turns such a wait into a failure instead of a hanging test.
        const std::optional<RunResult> result = tool.wait_at_most(std::chrono::seconds(10));
        if (!result) {
            ADD_FAILURE() << "pack still waits on the named pipe as " << c.loader << " / "
                          << c.os_image;
            continue;
        }
        EXPECT_EQ(result->status, 1);
        EXPECT_EQ(result->out, START +
                                   "pipe is not a regular file: pack reads its inputs from regular "
                                   "files, as their sizes go into the head before any byte is "
                                   "written\n");
        // The pipe is still there, and no output was begun.
        EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img", "pipe"}));
    }
}

TEST(Pack, RefusesALoaderTheHeadCannotDescribe) {
    Scratch scratch;
    scratch.write("os.img", android_package(300, 1));
    // Sparse: one byte more than 102 + size can stand in a 32-bit offset.
    const std::string loader = scratch.write("loader.bin", {});
    // The size is 4294967194 bytes. The OS image would start at 102 + 4294967194 = 4294967296, one
    // more than 32 bits can hold; a loader of 4294967193 bytes still fits.
    std::filesystem::resize_file(loader, 0xFFFFFFFFull - 101);
    const RunResult result = run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin",
                                       "--os_image", "os.img", "--output", "update.img"},
                                      scratch.dir().string());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              START +
                  "loader.bin is too large for an update image: 4294967194 bytes, at most "
                  "4294967193\n");
    // The loader is refused by its size alone, so nothing of it was copied.
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img"}));
}

// On a single processor the copy and the digest that follows it take turns: the same image.
TEST(Pack, OneProcessorOrManyWriteTheSameImage) {
    SKIP_UNLESS_POSIX_TOOL();
#if defined(__linux__)
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    // Looks for the first processor this process may use, as the mask need not contain processor
    // 0.
    while (!CPU_ISSET(first, &all)) {
        ++first;
    }
    Scratch scratch;
    const Bytes loader = pattern(1000, 4);
    // The 7 extra bytes keep the length off any power-of-two block size, so the copy has to deal
    // with an uneven end.
    const Bytes os_image = android_package(12 * 1024 * 1024 + 7, 3);
    scratch.write("loader.bin", loader);
    scratch.write("os.img", os_image);
    const auto pack_to = [&](const std::string& output) {
        // The release time is fixed because the two images are compared byte for byte and would
        // otherwise differ in their heads.
        return run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img",
                         "--output", output, "--release_time", "2024-05-06T07:08:09"},
                        scratch.dir().string());
    };
    const RunResult many = pack_to("many.img");
    ASSERT_EQ(many.status, 0) << many.out;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // inherited by the tool
    const RunResult single = pack_to("one.img");
    // The full mask is restored before the status is checked, as a failing ASSERT would leave the
    // test process on one processor.
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_EQ(single.status, 0) << single.out;

    const Bytes image = read_file(scratch.path("many.img"));
    ASSERT_EQ(image.size(), 102 + loader.size() + os_image.size() + 32);
    const std::size_t trailer = image.size() - 32;
    // The image made with all processors is checked against an independent digest first. Two
    // images that were wrong in the same way would otherwise still be equal.
    EXPECT_EQ(
        text_of(Bytes(image.begin() + static_cast<std::ptrdiff_t>(trailer), image.end())),
        md5sum_of(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(trailer))));
    EXPECT_TRUE(read_file(scratch.path("one.img")) == image);
#else
    GTEST_SKIP() << "processor affinity is set here only on Linux";
#endif
}

TEST(Pack, PathsAsTypedIncludingNonAscii) {
    Scratch scratch;
    // The names are given as UTF-8 bytes, so they do not depend on the encoding of the source
    // file.
    std::filesystem::create_directory(scratch.path("utdata-\xc3\xbc"));
    std::filesystem::create_directory(scratch.path("ut-\xc3\xa5"));
    const Bytes loader = pattern(333, 8);
    const Bytes os_image = android_package(4000, 9);
    // The literal is split because a hexadecimal escape takes in every hexadecimal digit that
    // follows: the d and a of dare would become part of it.
    scratch.write(
        "l\xc3\xa4"
        "dare.bin",
        loader);
    scratch.write("os-\xe6\x97\xa5\xe6\x9c\xac.img", os_image);
    const std::string output = "utdata-\xc3\xbc/bild.img";
    // Twice to the same output: the second replaces the first.
    for (const char* time : {"2020-01-01T00:00:00", "2021-02-03T04:05:06"}) {
        const RunResult packed = run_tool({"pack", "--chip", "QV86", "--loader",
                                           "l\xc3\xa4"
                                           "dare.bin",
                                           "--os_image", "os-\xe6\x97\xa5\xe6\x9c\xac.img",
                                           "--output", output, "--release_time", time},
                                          scratch.dir().string());
        ASSERT_EQ(packed.status, 0) << packed.out;
        // The tool has to repeat the names byte for byte, without escaping or converting them.
        EXPECT_EQ(packed.out, START +
                                  progress("l\xc3\xa4"
                                           "dare.bin",
                                           "os-\xe6\x97\xa5\xe6\x9c\xac.img") +
                                  "packing " + output + " ok.\n");
    }
    // The second run replaced the first image and left no temporary file beside it.
    EXPECT_EQ(Scratch::entries_of(scratch.path("utdata-\xc3\xbc")),
              std::vector<std::string>{"bild.img"});
    const Bytes image = read_file(scratch.path(output));
    // The year 2021 is 0x07E5 and its low byte comes first; 2020 would give 0xE4. With the month,
    // 2 and not 1, this shows that the image is the one from the second run.
    EXPECT_EQ(image[14], 0xE5);  // 2021
    EXPECT_EQ(image[16], 2);

    const RunResult unpacked = run_tool(
        {"unpack", "--update_image", output, "--output", "ut-\xc3\xa5"}, scratch.dir().string());
    ASSERT_EQ(unpacked.status, 0) << unpacked.out;
    EXPECT_EQ(read_file(scratch.path("ut-\xc3\xa5/boot.bin")), loader);
    EXPECT_EQ(read_file(scratch.path("ut-\xc3\xa5/firmware.img")), os_image);
}

}  // namespace
}  // namespace tolvane::test
