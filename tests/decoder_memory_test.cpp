// SPDX-License-Identifier: MIT
// verify's decoders draw from one memory budget: eight images whose zstd frames keep a
// 128 MiB window, checked with --jobs 8, take about what one info of such an image takes,
// not eight times that, and every report is still right. A bzip2 decoder on every processor
// holds no more than its budget, and several of them no more than the budget of all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/run_tool.hpp"
#include "support/scratch.hpp"

namespace tolvane::test {
namespace {

bool has_command(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The peak resident memory of the tool, in KiB, from the last line that time(1) printed.
long peak_kib(const RunResult& result) {
    const std::size_t last = result.err.find_last_not_of('\n');
    const std::size_t start = result.err.rfind('\n', last);
    return std::stol(result.err.substr(start == std::string::npos ? 0 : start + 1));
}

TEST(DecoderMemory, VerifyOfLargeWindowImagesAtEightJobsPeaksAtAboutOneDecoder) {
    SKIP_UNLESS_POSIX_TOOL();
    if (!has_command("zstd") || !std::filesystem::exists("/usr/bin/time")) {
        GTEST_SKIP() << "needs zstd and /usr/bin/time";
    }
    Scratch scratch;
    const std::string dir = scratch.dir().string();
    // An OS image of 140 MiB of zeros (a sparse file), packed to standard output and
    // compressed as a stream, so that the frame keeps its 128 MiB window, which the decoder
    // fills.
    const RunResult made = run_shell(
        "{ printf 'QVAF'; head -c 128 /dev/zero; printf '\\1\\0\\0\\0'; } > os.img && "
        "truncate -s 140M os.img && head -c 1000 /dev/urandom > loader.bin && "
        "$TOLVANE pack --chip QV86 --loader loader.bin --os_image os.img --output - 2>/dev/null "
        "| zstd --long=27 -q -c > 0.zst && rm os.img && "
        "for i in 1 2 3 4 5 6 7; do cp 0.zst $i.zst; done",
        dir);
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    const RunResult one = run_shell("/usr/bin/time -f %M $TOLVANE info --update_image 0.zst", dir);
    ASSERT_EQ(one.status, 0) << one.out << one.err;
    const RunResult all = run_shell(
        "/usr/bin/time -f %M $TOLVANE verify --jobs 8 0.zst 1.zst 2.zst 3.zst 4.zst 5.zst 6.zst "
        "7.zst",
        dir);
    ASSERT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_TRUE(all.out.ends_with(
        "8 images: 8 ok, 0 mismatch, 0 unchecked, 0 not update images, 0 unreadable\n"))
        << all.out;
    const long one_kib = peak_kib(one);
    const long all_kib = peak_kib(all);
    EXPECT_GT(one_kib, 128 * 1024) << "the decoder holds the window";
    EXPECT_LE(all_kib, 2 * one_kib) << "one info: " << one_kib << " KiB";
}

TEST(DecoderMemory, Bzip2OnEveryProcessorHoldsNoMoreThanItsBudget) {
    SKIP_UNLESS_POSIX_TOOL();
    if (!has_command("bzip2") || !has_command("nproc") ||
        !std::filesystem::exists("/usr/bin/time")) {
        GTEST_SKIP() << "needs bzip2, nproc and /usr/bin/time";
    }
    // The processors the tool counts: those it may run on, or in the portable build, which
    // cannot read the affinity, all that are online.
    const std::string processors_the_tool_counts =
        TOLVANE_LINUX_CALLS ? "nproc" : "getconf _NPROCESSORS_ONLN";
    Scratch scratch;
    const std::string dir = scratch.dir().string();
    // Random bytes, in blocks of 900 kB: the largest tables, and as many bytes out as in.
    const RunResult made = run_shell(
        "{ printf 'QVAF'; head -c 128 /dev/zero; printf '\\1\\0\\0\\0'; head -c 24000000 "
        "/dev/urandom; } > os.img && head -c 1000 /dev/urandom > loader.bin && "
        "$TOLVANE pack --chip QV86 --loader loader.bin --os_image os.img --output u.img "
        ">/dev/null && bzip2 -9 -c u.img > 0.bz2 && rm os.img u.img && "
        "for i in 1 2 3; do cp 0.bz2 $i.bz2; done && " +
            processors_the_tool_counts,
        dir);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const long processors = std::stol(made.out);

    const RunResult one = run_shell("/usr/bin/time -f %M $TOLVANE info --update_image 0.bz2", dir);
    ASSERT_EQ(one.status, 0) << one.out << one.err;
    const RunResult all =
        run_shell("/usr/bin/time -f %M $TOLVANE verify --jobs 4 0.bz2 1.bz2 2.bz2 3.bz2", dir);
    ASSERT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_TRUE(all.out.ends_with(
        "4 images: 4 ok, 0 mismatch, 0 unchecked, 0 not update images, 0 unreadable\n"))
        << all.out;
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow and quarantine are beyond what the decoders hold";
#endif
    // 11 MiB per thread and 36 MiB beside them, at most the decoders' 256 MiB, or 4 MiB on one
    // thread; the tool itself takes under 10 MiB.
    const long budget_kib = processors < 2 ? 4 * 1024 : std::min(processors * 11 + 36, 256L) * 1024;
    EXPECT_LE(peak_kib(one), budget_kib + 10 * 1024) << processors << " processors";
    // The decoders of all images hold at most 256 MiB together.
    EXPECT_LE(peak_kib(all), 256 * 1024 + 4 * 10 * 1024);
}

}  // namespace
}  // namespace tolvane::test
