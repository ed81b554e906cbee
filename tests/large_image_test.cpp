// SPDX-License-Identifier: MIT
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

// Runs the command-line tool on images at and beyond the 32-bit size limit and checks what it
// writes from outside, with file sizes, head bytes and shell tools. The first test packs, inspects
// and unpacks an OS image of 2^32 + 1 bytes; the second packs onto a mounted FAT disk just over
// and just at its file limit. Both grow a small package into a sparse file, and both are skipped
// when the scratch disk has too little room. The big files go through md5sum and cmp, so the test
// never holds 4 GiB in memory.
constexpr std::uint64_t OS_IMAGE_SIZE = 0x100000001;  // 2^32 + 1

// A file shorter than the head leaves the rest of the buffer zero, so the checks on the mark fail
// instead of reading past the end.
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
    // f_bavail counts blocks of f_frsize bytes; it is widened first so that the product is
    // computed in 64 bits.
    const std::uint64_t free_bytes = std::uint64_t{disk.f_bavail} * disk.f_frsize;
    if (free_bytes < 10ull * 1024 * 1024 * 1024) {
        GTEST_SKIP() << "needs 10 GiB of free disk in " << scratch.dir() << ", has "
                     << free_bytes / (1024 * 1024) << " MiB";
    }
    const std::string os_image = scratch.write("os.img", android_package(4096, 0x00010002));
    // Growing the file adds a hole that reads as zeros, so the package keeps its first 4096 bytes
    // and takes hardly any disk.
    std::filesystem::resize_file(os_image, OS_IMAGE_SIZE);
    const std::string loader = scratch.write("loader.bin", pattern(1000));
    const std::string image = scratch.path("update.img");

    const RunResult packed = run_tool(
        {"pack", "--chip", "QV86", "--loader", loader, "--os_image", os_image, "--output", image});
    ASSERT_EQ(packed.status, 0) << packed.out;
    EXPECT_EQ(std::filesystem::file_size(image), HEAD_SIZE + 1000 + OS_IMAGE_SIZE + 32);
    const Bytes head = read_head(image);
    // 2^32 + 1 splits into a low half of 1 and a high half of 1. Without the mark and the high
    // half at offset 57, the image would claim a single byte.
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

// FAT holds files of up to 4 GiB - 1 byte: an image of exactly that size is written, and one
// byte more is refused. It needs the kernel's FAT driver on a loop device: fusefat fails
// every write past 2 GiB. (Pack.AnImageTooLargeForItsPlaceIsRefusedBeforeWriting checks on
// fusefat that such an image is not refused.)
TEST(LargeImage, AnImageOfTheLargestFatFileIsWrittenOntoFat) {
    Scratch scratch;
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(scratch.dir().c_str(), &disk), 0);
    const std::uint64_t free_bytes = std::uint64_t{disk.f_bavail} * disk.f_frsize;
    if (free_bytes < 5ull * 1024 * 1024 * 1024) {
        GTEST_SKIP() << "needs 5 GiB of free disk in " << scratch.dir() << ", has "
                     << free_bytes / (1024 * 1024) << " MiB";
    }
    const std::string fat = scratch.path("fat");
    std::filesystem::create_directory(fat);
    if (!run_shell(SBIN_ON_PATH + "command -v mkfs.vfat >/dev/null")) {
        GTEST_SKIP() << "needs mkfs.vfat (dosfstools)";
    }
    // 4200 MiB leaves room for one file of 4096 MiB less a byte beside the FAT's own tables, and
    // the backing file is sparse until written.
    ASSERT_TRUE(run_shell(SBIN_ON_PATH + "truncate -s 4200M " + fat + ".img && mkfs.vfat -F 32 " +
                          fat + ".img >/dev/null 2>&1"));
    if (!run_shell(SBIN_ON_PATH + "mount -o loop -t vfat " + fat + ".img " + fat +
                   " 2>/dev/null")) {
        GTEST_SKIP() << "cannot mount FAT with the kernel's driver on a loop device (needs root, "
                        "loop devices and vfat in the kernel; fusefat fails writes past 2 GiB)";
    }
    // Declared after scratch, so it unmounts before scratch is destroyed, also when an ASSERT
    // leaves the test early.
    struct Unmount {
        std::string path;
        ~Unmount() {
            if (!run_shell("umount " + path)) {
                ADD_FAILURE() << "cannot unmount " << path;
            }
        }
    } unmount{fat};
    constexpr std::uint64_t LARGEST = 0xFFFFFFFF;
    const std::string loader = scratch.write("loader.bin", pattern(100));
    // The refused size goes first: once the image that fits is written, u.img exists and its
    // absence could no longer show the refusal.
    for (const std::uint64_t size : {LARGEST + 1, LARGEST}) {
        const std::string os_image = scratch.write("os.img", android_package(4096, 1));
        // The limit is on the whole image, so the other parts come off: for LARGEST the OS image
        // is 4294967295 - 102 - 100 - 32 = 4294967061 bytes.
        std::filesystem::resize_file(os_image, size - HEAD_SIZE - 100 - 32);
        const RunResult packed = run_tool({"pack", "--chip", "QV86", "--loader", loader,
                                           "--os_image", os_image, "--output", fat + "/u.img"});
        if (size > LARGEST) {
            EXPECT_EQ(packed.status, 1) << packed.out;
            EXPECT_FALSE(std::filesystem::exists(fat + "/u.img"));
            continue;
        }
        ASSERT_EQ(packed.status, 0) << packed.out;
        EXPECT_EQ(std::filesystem::file_size(fat + "/u.img"), LARGEST);
    }
}

}  // namespace
}  // namespace tolvane::test
