// SPDX-License-Identifier: MIT
#include "format/image_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

// make_update_head derives the offsets, with the loader directly behind the 102-byte head and the
// OS image directly behind the loader; the other HeadValues fields keep their defaults.
UpdateHead head_for(std::uint32_t loader_size, std::uint64_t os_image_size) {
    HeadValues values;
    values.loader_size = loader_size;
    values.os_image_size = os_image_size;
    return make_update_head(values);
}

// A loader of 100 bytes at 102 and an OS image of 300 bytes at 202: the OS image ends at 502.
UpdateHead sample_head() {
    return head_for(100, 300);
}

TEST(ImageLayout, PlacesThePiecesForEachTrailerLength) {
    for (const std::uint64_t trailer : {32u, 160u, 288u}) {
        // The trailer's length is what remains of the file behind the OS image, so 534 - 502 gives
        // 32.
        const auto layout = image_layout(sample_head(), 502 + trailer);
        ASSERT_TRUE(layout) << trailer;
        EXPECT_EQ(layout->loader, (ImageRegion{102, 100}));
        EXPECT_EQ(layout->os_image, (ImageRegion{202, 300}));
        EXPECT_EQ(layout->trailer, (ImageRegion{502, trailer}));
    }
}

TEST(ImageLayout, OsImageAbove4GiBTakesItsHighHalf) {
    // 4294967301 bytes do not fit the low size field, which holds just 5; a layout that ignored
    // the high half would end the OS image at 117.
    const std::uint64_t os_size = (1ull << 32) + 5;
    const auto layout = image_layout(head_for(10, os_size), 112 + os_size + 32);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->os_image, (ImageRegion{112, os_size}));
    EXPECT_EQ(layout->trailer, (ImageRegion{112 + os_size, 32}));
}

TEST(ImageLayout, NamesEveryBrokenRuleInOrder) {
    const auto with_tag = [](std::uint32_t tag) {
        UpdateHead head = sample_head();
        head.tag = tag;
        return head;
    };
    // Moving the loader leaves os_image_offset at 202, so in a 534-byte file the trailer length
    // stays right and only the loader rule breaks.
    const auto with_loader = [](std::uint32_t offset, std::uint32_t size) {
        UpdateHead head = sample_head();
        head.loader_offset = offset;
        head.loader_size = size;
        return head;
    };
    const auto all_wrong = [&] {
        UpdateHead head = with_loader(600, 1);
        head.tag = 0;
        return head;
    };
    using enum LayoutFault;
    // The fault lists compare in order, so the last case also fixes the sequence tag, trailer,
    // loader. In a 534-byte file a loader at 435 ends at 535, one too far; the last case has 100 -
    // 502 = -402 bytes for a trailer and a loader ending at 601.
    const struct {
        std::string name;
        UpdateHead head;
        std::uint64_t file_size;
        std::vector<LayoutFault> faults;
    } cases[] = {
        {"wrong tag", with_tag(ANDROID_TAG), 534, {wrong_tag}},
        {"trailer of 31", sample_head(), 533, {wrong_trailer_length}},
        {"trailer of 33", sample_head(), 535, {wrong_trailer_length}},
        {"file ends inside the OS image", sample_head(), 400, {wrong_trailer_length}},
        {"loader ends one byte past the file", with_loader(435, 100), 534, {loader_past_end}},
        {"loader at the highest offsets",
         with_loader(0xFFFFFFFF, 0xFFFFFFFF),
         534,
         {loader_past_end}},
        {"all three", all_wrong(), 100, {wrong_tag, wrong_trailer_length, loader_past_end}},
    };
    for (const auto& c : cases) {
        const auto layout = image_layout(c.head, c.file_size);
        ASSERT_FALSE(layout) << c.name;
        EXPECT_EQ(layout.error(), c.faults) << c.name;
    }
}

TEST(ImageLayout, LoaderEndingAtTheLastByteFits) {
    UpdateHead head = sample_head();
    // 434 + 100 = 534 is the file size itself. The loader now overlaps the OS image and the
    // trailer, which the layout rules accept.
    head.loader_offset = 434;
    EXPECT_TRUE(image_layout(head, 534));
}

TEST(TrailerRegion, StandsEvenWhenOtherRulesBreak) {
    UpdateHead head = sample_head();
    head.tag = 0;
    EXPECT_EQ(trailer_region(head, 534), (ImageRegion{502, 32}));
    // 533 - 502 leaves 31 bytes, no accepted length, so there is no region.
    EXPECT_EQ(trailer_region(head, 533), std::nullopt);
}

}  // namespace
}  // namespace tolvane
