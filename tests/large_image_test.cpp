// An OS image over 4 GiB (a sparse file): the size splits behind the H I mark on packing and
// comes back whole on unpacking. Needs about 9 GiB of free disk; skipped when there is less.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "format/bytes.hpp"
#include "format/update_head.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

constexpr std::uint64_t OS_IMAGE_SIZE = 0x100000001;  // 2^32 + 1

Bytes read_head(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes head(HEAD_SIZE);
    in.read(reinterpret_cast<char*>(head.data()), HEAD_SIZE);
    return head;
}

bool run_shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

TEST(LargeImage, OsImageOverFourGiBRoundTrips) {
    Scratch scratch;
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(scratch.dir().c_str(), &disk), 0);
    const std::uint64_t free_bytes = std::uint64_t{disk.f_bavail} * disk.f_frsize;
    if (free_bytes < 10ull * 1024 * 1024 * 1024) {
        GTEST_SKIP() << "needs 10 GiB of free disk in " << scratch.dir() << ", has "
                     << free_bytes / (1024 * 1024) << " MiB";
    }
    const std::string os_image = scratch.write("os.img", android_package(4096, 0x00010002));
    std::filesystem::resize_file(os_image, OS_IMAGE_SIZE);
    const std::string loader = scratch.write("loader.bin", pattern(1000));
    const std::string image = scratch.path("update.img");

    const RunResult packed = run_tool(
        {"pack", "--chip", "QV86", "--loader", loader, "--os_image", os_image, "--output", image});
    ASSERT_EQ(packed.status, 0) << packed.out;
    EXPECT_EQ(std::filesystem::file_size(image), HEAD_SIZE + 1000 + OS_IMAGE_SIZE + 32);
    const Bytes head = read_head(image);
    EXPECT_EQ(get_u32le(head, head_offset::OS_IMAGE_SIZE_LOW), 1u);
    EXPECT_EQ(head[55], 'H');
    EXPECT_EQ(head[56], 'I');
    EXPECT_EQ(get_u32le(head, 57), 1u);
    // The trailer against md5sum of everything before it.
    const std::string trailer_check =
        "test \"$(head -c " + std::to_string(HEAD_SIZE + 1000 + OS_IMAGE_SIZE) + " " + image +
        " | md5sum | cut -c1-32)\" = \"$(tail -c 32 " + image + ")\"";
    EXPECT_TRUE(run_shell(trailer_check));

    const RunResult info = run_tool({"info", "--update_image", image, "--json"});
    EXPECT_EQ(info.status, 0) << info.out;
    const auto report = nlohmann::json::parse(info.out, nullptr, false);
    EXPECT_EQ(report["os_image_size"], OS_IMAGE_SIZE);
    EXPECT_EQ(report["high_mark"], true);
    EXPECT_EQ(report["md5"], "ok");

    const std::string out = scratch.path("out");
    std::filesystem::create_directory(out);
    const RunResult unpacked = run_tool({"unpack", "--update_image", image, "--output", out});
    ASSERT_EQ(unpacked.status, 0) << unpacked.out;
    EXPECT_EQ(std::filesystem::file_size(out + "/firmware.img"), OS_IMAGE_SIZE);
    EXPECT_TRUE(run_shell("cmp -s " + os_image + " " + out + "/firmware.img"));
    EXPECT_EQ(read_file(out + "/boot.bin"), read_file(loader));
}

}  // namespace
}  // namespace tolvane::test
