// SPDX-License-Identifier: MIT
// repack of an image whose OS image is over 4 GiB (a sparse file): the high half of the size
// stays behind the H I mark, and the result is what pack writes with the same changes. The
// pieces unpack would write are the sparse inputs themselves (large_image_test shows it), so
// pack is run on them. Needs about 13 GiB of free disk; skipped when there is less.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

constexpr std::uint64_t OS_IMAGE_SIZE = 0x100000001;  // 2^32 + 1

TEST(LargeRepack, AnOsImageOverFourGiBIsRepackedAsPackWritesIt) {
    Scratch scratch;
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(scratch.dir().c_str(), &disk), 0);
    const std::uint64_t free_bytes = std::uint64_t{disk.f_bavail} * disk.f_frsize;
    if (free_bytes < 13ull * 1024 * 1024 * 1024) {
        GTEST_SKIP() << "needs 13 GiB of free disk in " << scratch.dir() << ", has "
                     << free_bytes / (1024 * 1024) << " MiB";
    }
    const std::string os_image = scratch.write("os.img", android_package(4096, 0x00010002));
    std::filesystem::resize_file(os_image, OS_IMAGE_SIZE);
    const std::string loader = scratch.write("loader.bin", pattern(1000));
    const std::string image = scratch.path("update.img");
    const std::vector<std::string> inputs = {"--loader", loader, "--os_image", os_image};
    ASSERT_EQ(run_tool({"pack", "--chip", "QV86", "--release_time", "2024-01-02T03:04:05",
                        "--loader", loader, "--os_image", os_image, "--output", image})
                  .status,
              0);
    const std::string repacked = scratch.path("repacked.img");
    const RunResult repack =
        run_tool({"repack", "--update_image", image, "--output", repacked, "--release_time",
                  "2030-01-01T00:00:00", "--non_android_os"});
    ASSERT_EQ(repack.status, 0) << repack.out;
    std::filesystem::remove(image);
    const std::string packed = scratch.path("packed.img");
    ASSERT_EQ(run_tool({"pack", "--chip", "QV86", "--release_time", "2030-01-01T00:00:00",
                        "--non_android_os", "--loader", loader, "--os_image", os_image, "--output",
                        packed})
                  .status,
              0);
    EXPECT_EQ(std::system(("cmp " + repacked + " " + packed).c_str()), 0);
}

}  // namespace
}  // namespace tolvane::test
