// SPDX-License-Identifier: MIT
#include "format/version_probe.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tolvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes 4 to 9 get distinct values over a 0xEE filler, so a wrong offset or byte order changes the
// result. The tag fills bytes 504 to 511 and is left out below 512 bytes; size must be at least
// 10.
Bytes flax_sector(std::size_t size = 512) {
    Bytes sector(size, 0xEE);
    for (std::size_t i = 4; i < 10; ++i) {
        sector[i] = static_cast<std::uint8_t>(0x10 * (i - 3) + (i - 3));  // 0x11 .. 0x66
    }
    if (size >= 512) {
        std::memcpy(sector.data() + 504, "QVflaxFW", 8);
    }
    return sector;
}

// The version sits little-endian at offsets 132 to 135, so 136 bytes hold it whole. Shorter sizes
// keep only the part of the tag and version that fits.
Bytes package(std::size_t size, std::uint32_t version) {
    Bytes bytes(size, 0xAB);
    std::memcpy(bytes.data(), "QVAF", std::min<std::size_t>(size, 4));
    for (std::size_t i = 0; i < 4 && 132 + i < size; ++i) {
        bytes[132 + i] = static_cast<std::uint8_t>(version >> (8 * i));
    }
    return bytes;
}

TEST(VersionProbe, FlaxChipsReadTheFirstSector) {
    const Bytes sector = flax_sector();
    // Bytes 4, 6, 9 and 8 from the top down: 0x11, 0x33, 0x66, 0x55.
    for (ChipCode chip :
         {QVFLAX_DEVICE, QVQUILL_DEVICE, ChipCode{0x39343754}, ChipCode{0x39343774}}) {
        EXPECT_EQ(probe_size(chip), 512u);
        EXPECT_EQ(version_from_header(sector, chip), 0x11336655u) << chip;
    }
}

TEST(VersionProbe, FirstSectorNeedsAllOfItsBytesAndTheTag) {
    EXPECT_EQ(version_from_header(flax_sector(511), QVFLAX_DEVICE), std::nullopt);
    Bytes sector = flax_sector();
    // Changes only the case of the tag's final byte, so the match must be exact up to the sector's
    // end.
    sector[511] = 'w';
    EXPECT_EQ(version_from_header(sector, QVFLAX_DEVICE), std::nullopt);
}

TEST(VersionProbe, OtherChipsReadAPackage) {
    EXPECT_EQ(probe_size(QV86_DEVICE), 136u);
    // Each layout is refused for the other kind of chip: the chip code picks the format, not the
    // content.
    EXPECT_EQ(version_from_header(flax_sector(), QV86_DEVICE), std::nullopt);
    EXPECT_EQ(version_from_header(package(300, 1), QVFLAX_DEVICE), std::nullopt);
    const Bytes image = package(300, 1);
    for (ChipCode chip : {QV86_DEVICE, QV73_DEVICE, ChipCode{0x39313841}}) {
        EXPECT_EQ(version_from_header(std::span(image).first(136), chip), 1u) << chip;
    }
    // All bits set is still a version, distinct from nullopt.
    EXPECT_EQ(version_from_header(package(136, 0xFFFFFFFF), QV86_DEVICE), 0xFFFFFFFFu);
}

TEST(VersionProbe, ShortPackagesUseTheirLastFourBytes) {
    EXPECT_EQ(version_from_header(package(4, 0), QV86_DEVICE), 0x46415651u);  // "QVAF" itself
    Bytes six = package(6, 0);
    six[4] = 0x01;
    six[5] = 0x02;
    // Bytes 2 to 5 are 'A' (0x41), 'F' (0x46), 0x01 and 0x02, read little-endian.
    EXPECT_EQ(version_from_header(six, QV86_DEVICE), 0x02014641u);
    EXPECT_EQ(version_from_header(package(3, 0), QV86_DEVICE), std::nullopt);
    EXPECT_EQ(version_from_header(Bytes{}, QV86_DEVICE), std::nullopt);
}

}  // namespace
}  // namespace tolvane
