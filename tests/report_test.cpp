// SPDX-License-Identifier: MIT
// The check of an image as pure rules, fed its bytes in slices of every size, and the words of
// its report, which the engine and the page share.
#include "report/image_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "copy/md5.hpp"
#include "format/update_head.hpp"

namespace tolvane {
namespace {

// A loader of 40 bytes and an OS image of 300, behind a head, sealed with their MD5.
std::vector<std::uint8_t> sealed_image() {
    HeadValues values;
    values.version = 0x01020304;
    values.chip = 0x86;
    values.loader_size = 40;
    values.os_image_size = 300;
    const auto head = encode_head(make_update_head(values));
    std::vector<std::uint8_t> image(head.begin(), head.end());
    // The 340 bytes are the loader's 40 and the OS image's 300. With the 102-byte head before them
    // and 32 hex digits after them, the image is 474 bytes long, a number the expected messages
    // below rely on.
    for (std::size_t i = 0; i < 340; ++i) {
        image.push_back(static_cast<std::uint8_t>(i * 7));
    }
    auto md5 = Md5::create();
    EXPECT_TRUE(md5 && md5->update(image));
    // The digest covers head and body and is stored as text, so the trailer is 32 characters and
    // not 16 raw bytes.
    const std::string hex = to_hex(*md5->finish());
    image.insert(image.end(), hex.begin(), hex.end());
    return image;
}

// The report is filled in on every path, while unreadable is set just when ended() gives an error.
struct Checked {
    ImageInfo report;
    std::optional<Unreadable> unreadable;
};

// The image fed slice bytes at a time, as a file of its size or as a stream.
Checked check(const std::vector<std::uint8_t>& image, std::size_t slice, bool stream) {
    const std::span<const std::uint8_t> bytes(image);
    ImageCheck checker("u.img", Compression::none,
                       stream ? std::nullopt : std::optional<std::uint64_t>(image.size()));
    // start() looks at the head without consuming it: the loop below feeds the same bytes again
    // from position 0, as the digest covers them too. An image shorter than the head is passed
    // whole, and a refusal leaves the reason in the report.
    if (!checker.start(bytes.first(std::min<std::size_t>(HEAD_SIZE, bytes.size())))) {
        return {checker.report(), std::nullopt};
    }
    auto md5 = Md5::create();
    // take() moves the position forward, so the loop keeps no count of its own. If all 474 bytes
    // are to be read in slices of 101, the pieces are four of 101 and a last one of 70.
    while (checker.position() < std::min<std::uint64_t>(bytes.size(), checker.read_end())) {
        const auto at = static_cast<std::size_t>(checker.position());
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>({slice, bytes.size() - at, checker.read_end() - at}));
        // take() hands back the part of the slice that the digest covers. Hashing the slice itself
        // would draw the trailer into its own digest.
        md5->update(checker.take(bytes.subspan(at, count)));
    }
    // There are three outcomes: an error means the source could not be read to its end, true means
    // the trailer holds a digest to compare, and false means the report is complete without one.
    const auto compare = checker.ended();
    if (!compare) {
        return {checker.report(), compare.error()};
    }
    if (*compare) {
        checker.compare_digest(to_hex(*md5->finish()));
    }
    return {checker.report(), std::nullopt};
}

// Four images, two kinds of source and five slice sizes give 40 checks. Slices of 1 put a boundary
// at every byte, 101 ends one byte before the head does, and 4096 takes the whole image at once.
TEST(ImageCheck, EverySliceSizeAndEverySourceGivesTheSameVerdict) {
    const auto sound = sealed_image();
    auto flipped = sound;
    // The OS image spans offsets 142 to 441, so byte 200 lies inside it. The head and the
    // trailer's form stay intact, which is why the image remains well formed and just the digest
    // differs.
    flipped[200] ^= 1;
    auto no_digest = sound;
    // X is no hex digit, so there is nothing to compare with, and the verdict is unchecked rather
    // than mismatch.
    no_digest.back() = 'X';
    auto long_trailer = sound;
    // 32 + 128 gives 160, another accepted trailer length. The digest is still the first 32
    // characters, so the added zeros must not disturb it.
    long_trailer.insert(long_trailer.end(), 128, '0');
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        DigestCheck md5;
        bool well_formed;
    };
    const Case cases[] = {
        {"sound", sound, DigestCheck::ok, true},
        {"a flipped byte", flipped, DigestCheck::mismatch, true},
        {"a trailer that is no digest", no_digest, DigestCheck::unchecked, true},
        {"a 160-byte trailer", long_trailer, DigestCheck::ok, true},
    };
    for (const Case& c : cases) {
        for (const bool stream : {false, true}) {
            for (const std::size_t slice : {1u, 7u, 32u, 101u, 4096u}) {
                SCOPED_TRACE(std::string(c.name) + (stream ? ", stream" : ", file") +
                             ", slices of " + std::to_string(slice));
                const Checked checked = check(c.image, slice, stream);
                ASSERT_FALSE(checked.unreadable);
                EXPECT_EQ(checked.report.md5, c.md5);
                EXPECT_EQ(checked.report.well_formed, c.well_formed);
                // A stream has no size at the start, so here the size must have been learned from
                // its end.
                EXPECT_EQ(checked.report.file_size, c.image.size());
                EXPECT_EQ(info_json(checked.report), info_json(check(c.image, 4096, false).report));
            }
        }
    }
}

TEST(ImageCheck, AFileThatEndsBeforeItsTrailerIsUnreadableAStreamIsNotAnImage) {
    auto cut = sealed_image();
    cut.resize(cut.size() - 10);
    // A file's size is known first: it ends early, at the bytes it was said to have.
    ImageCheck file("u.img", Compression::none, cut.size() + 10);
    ASSERT_TRUE(file.start(std::span(cut).first(HEAD_SIZE)));
    // The bytes go in from offset 0, head included, so the count reported as got is the full 464.
    file.take(cut);
    const auto ended = file.ended();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, Unreadable::Kind::ended_early);
    EXPECT_EQ(ended.error().got, cut.size());
    EXPECT_EQ(ended.error().wanted, cut.size() + 10);
    EXPECT_EQ(unreadable_line("u.img", ended.error(), message_of).line,
              "u.img ended early: got 464 of 474 bytes");
    // A stream's size is its end: its trailer is 22 bytes long.
    const Checked stream = check(cut, 64, true);
    ASSERT_FALSE(stream.unreadable);
    EXPECT_FALSE(stream.report.well_formed);
    EXPECT_EQ(problems_text(stream.report), "the trailer length is 22, not 32, 160 or 288");
}

TEST(ImageCheck, TheHeadAloneDecidesAShortFileAndAWrongTag) {
    const auto sound = sealed_image();
    auto wrong_tag = sound;
    wrong_tag[0] = 'X';
    struct Case {
        std::vector<std::uint8_t> image;
        const char* problem;
    };
    // 101 bytes is one short of a head, and their tag is right, so length is the sole complaint.
    // Changing byte 0 of the second image spoils its digest too, yet just the tag may be reported.
    const Case cases[] = {
        {std::vector<std::uint8_t>(sound.begin(), sound.begin() + 101),
         "the file is shorter than the 102-byte head"},
        {wrong_tag, "the tag is not QVFW"},
    };
    for (const Case& c : cases) {
        for (const bool stream : {false, true}) {
            const Checked checked = check(c.image, 4096, stream);
            EXPECT_EQ(problems_text(checked.report), c.problem);
            EXPECT_EQ(verify_line(checked.report),
                      std::string("u.img: not an update image: ") + c.problem);
        }
    }
}

TEST(ReportWords, VerifySummaryCountsEachVerdict) {
    ImageInfo ok;
    ok.md5 = DigestCheck::ok;
    ImageInfo mismatch;
    mismatch.md5 = DigestCheck::mismatch;
    ImageInfo not_an_image;
    not_an_image.well_formed = false;
    // This copy is also not well formed, but the summary must count it once, as unreadable.
    ImageInfo unreadable = not_an_image;
    unreadable.unreadable = "cannot read: Is a directory";
    struct Case {
        std::vector<ImageInfo> reports;
        const char* line;
    };
    // A default ImageInfo counts as unchecked. The wording follows the number: "1 image" but "0
    // images", "1 not an update image" but "0 not update images".
    const Case cases[] = {
        {{}, "0 images: 0 ok, 0 mismatch, 0 unchecked, 0 not update images, 0 unreadable"},
        {{ok}, "1 image: 1 ok, 0 mismatch, 0 unchecked, 0 not update images, 0 unreadable"},
        {{ok, mismatch, ImageInfo{}, not_an_image, unreadable, ok},
         "6 images: 2 ok, 1 mismatch, 1 unchecked, 1 not an update image, 1 unreadable"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verify_summary_line(c.reports), c.line);
    }
}

TEST(ReportWords, PiecesAreRefusedAtTheFirstRuleTheHeadBreaks) {
    const auto sound = sealed_image();
    const std::span<const std::uint8_t> bytes(sound);
    // An OS image whose halves put its end past 2^64 bytes.
    HeadValues endless;
    endless.loader_size = 40;
    // The OS image starts at 102 + 40 = 142 and its size is 2^64 - 101, so a plain 64-bit sum
    // would wrap round to 41 and seem to fit in any file.
    endless.os_image_size = UINT64_MAX - 100;
    const auto huge = encode_head(make_update_head(endless));
    // A loader that runs past the end, with the OS image where a 32-byte trailer follows it.
    UpdateHead overlong = decode_head(bytes.first<HEAD_SIZE>());
    // Just the loader's size changes. The OS image keeps its offset of 142 and still ends 32 bytes
    // before the end, so the size rule passes and the loader rule is the one to refuse.
    overlong.loader_size = 1000;
    const auto overlong_head = encode_head(overlong);
    struct Case {
        std::span<const std::uint8_t> first;
        std::optional<std::uint64_t> size;
        std::optional<std::string> line;
    };
    // Three bytes cannot hold the tag QVFW, so the tag is blamed before the short head; 50 bytes
    // hold it and fail on length. One byte more than the real size would make a trailer of 33,
    // which is no accepted length. Without a size, a sound head is let through.
    const Case cases[] = {
        {bytes.first(HEAD_SIZE), sound.size(), std::nullopt},
        {bytes.first(HEAD_SIZE), std::nullopt, std::nullopt},
        {bytes.first(3), std::nullopt, "tag is wrong in the u.img"},
        {bytes.first(50), std::nullopt, "u.img ended early, in the head: got 50 of 102 bytes"},
        {bytes.first(HEAD_SIZE), sound.size() + 1, "size in invalid"},
        {huge, std::nullopt, "size in invalid"},
        {overlong_head, sound.size(),
         "loader of u.img runs past its end: offset 102 + size 1000 > 474 bytes"},
    };
    for (const Case& c : cases) {
        const auto refused = pieces_refusal(c.first, c.size, "u.img");
        EXPECT_EQ(refused ? std::optional(refused->line) : std::nullopt, c.line);
    }
}

}  // namespace
}  // namespace tolvane
