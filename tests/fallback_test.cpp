// SPDX-License-Identifier: MIT
// The fallbacks behind the kernel's fast paths, forced with strace's fault injection: a
// copy_file_range that declines (EXDEV) or copies nothing at the start (procfs and some FUSE
// file systems answer 0), and a renameat2 the kernel lacks (ENOSYS). The files must come out
// exactly as without the fault, with nothing left beside them.
#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

// Why strace cannot inject faults into the tool here, or "" when it can.
std::string strace_unavailable() {
    if (std::system("command -v strace >/dev/null") != 0) {
        return "needs strace";
    }
    if (std::system("strace -f -o /dev/null -e inject=getppid:retval=1 true >/dev/null 2>&1") !=
        0) {
        return "strace cannot trace here (ptrace is not permitted)";
    }
    return "";
}

std::string text_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::vector<std::string> PACK = {
    "pack",   "--chip",   "QV86",       "--loader",       "loader.bin",         "--os_image",
    "os.img", "--output", "update.img", "--release_time", "2026-01-02T03:04:05"};
const std::vector<std::string> UNPACK = {"unpack", "--update_image", "update.img", "--output",
                                         "out"};

bool on_ext4(const std::string& directory) {
    struct statfs about {};
    return ::statfs(directory.c_str(), &about) == 0 &&
           static_cast<std::uint32_t>(about.f_type) == 0xEF53;  // EXT4_SUPER_MAGIC
}

struct Fault {
    std::string name;
    std::string inject;  // strace's -e inject= argument
    std::vector<std::string> args;
};

TEST(Fallback, FaultsInTheKernelPathsChangeNoByte) {
    SKIP_UNLESS_POSIX_TOOL();
    if (!TOLVANE_LINUX_CALLS) {
        GTEST_SKIP() << "the portable POSIX build calls neither copy_file_range nor renameat2";
    }
    if (const std::string reason = strace_unavailable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // Larger than the piece buffers, so that the fallback runs more than one round.
    const Bytes loader = pattern(70001, 2);
    const Bytes os_image = android_package(600007, 1);
    Scratch reference;
    reference.write("loader.bin", loader);
    reference.write("os.img", os_image);
    ASSERT_EQ(run_tool(PACK, reference.dir().string()).status, 0);
    const Bytes image = read_file(reference.path("update.img"));
    const Bytes trailer(image.end() - 32, image.end());

    const Fault cases[] = {
        {"pack, copy_file_range declines", "copy_file_range:error=EXDEV", PACK},
        {"pack, copy_file_range copies nothing", "copy_file_range:retval=0", PACK},
        {"pack, no renameat2", "renameat2:error=ENOSYS", PACK},
        {"unpack, copy_file_range declines", "copy_file_range:error=EXDEV", UNPACK},
        {"unpack, copy_file_range copies nothing", "copy_file_range:retval=0", UNPACK},
        {"unpack, no renameat2", "renameat2:error=ENOSYS", UNPACK},
    };
    for (const Fault& c : cases) {
        Scratch scratch;
        scratch.write("loader.bin", loader);
        scratch.write("os.img", os_image);
        std::filesystem::create_directory(scratch.path("out"));
        // Each output already exists, so that it is replaced.
        if (c.args == PACK) {
            scratch.write("update.img", bytes_of("an image from yesterday"));
        } else {
            scratch.write("update.img", image);
            for (const char* piece : {"boot.bin", "firmware.img", "md5.bin"}) {
                scratch.write(std::string("out/") + piece, bytes_of("old"));
            }
        }
        const std::string trace = scratch.path("trace");
        // LeakSanitizer cannot run under a tracer: a sanitized tool leaves leaks to the other
        // tests here.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string no_leak_check =
            "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
        const RunResult result =
            run_tool_through({"strace", "-f", "-o", trace, "-E", no_leak_check, "-e",
                              "trace=copy_file_range,renameat2", "-e", "inject=" + c.inject},
                             c.args, scratch.dir().string());
        EXPECT_EQ(result.status, 0) << c.name << "\n" << result.out << result.err;
        // On ext4 unpack copies its regions, which start off a page, through its buffer,
        // never with copy_file_range: there the fault must not reach it.
        const bool buffered = c.args == UNPACK && c.inject.starts_with("copy_file_range") &&
                              on_ext4(scratch.dir().string());
        EXPECT_EQ(text_file(trace).find("(INJECTED)") != std::string::npos, !buffered)
            << c.name
            << (buffered ? ": unpack called copy_file_range on ext4\n"
                         : ": the fault never reached the tool\n")
            << text_file(trace);
        std::filesystem::remove(trace);
        EXPECT_EQ(read_file(scratch.path("update.img")), image) << c.name;
        EXPECT_EQ(scratch.entries(),
                  (std::vector<std::string>{"loader.bin", "os.img", "out", "update.img"}))
            << c.name;
        if (c.args == UNPACK) {
            EXPECT_EQ(read_file(scratch.path("out/boot.bin")), loader) << c.name;
            EXPECT_EQ(read_file(scratch.path("out/firmware.img")), os_image) << c.name;
            EXPECT_EQ(read_file(scratch.path("out/md5.bin")), trailer) << c.name;
            EXPECT_EQ(Scratch::entries_of(scratch.path("out")),
                      (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin"}))
                << c.name;
        }
    }
}

}  // namespace
}  // namespace tolvane::test
