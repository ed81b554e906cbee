// SPDX-License-Identifier: MIT
// unpack on hand-built images: the exact pieces it writes, and every refusal with nothing
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

// Runs the tool's unpack on images assembled in memory and compares its status, its exact output
// and the files it leaves with what the case expects. Each case works in a fresh Scratch, so no
// case sees another's files, and its name is streamed into most checks to identify a failure. The
// first tests split images that must be accepted; the later ones cover refusals, failures part
// way, symbolic links and an image that is its own output. START is expected with the same words
// even when the image has another name.
const std::string START = "unpacking update.img start...\n";

// out_dir must already end in its separator, hence with_tool_separator at the callers. The order
// of the lines also pins the order in which the pieces are written.
std::string writing_lines(const std::string& out_dir) {
    return "writing " + out_dir + "boot.bin...\n" + "writing " + out_dir + "firmware.img...\n" +
           "writing " + out_dir + "md5.bin...\n";
}

struct WellFormed {
    std::string name;
    ImageParts parts;
    std::array<std::uint8_t, 2> high_mark{};
    std::uint32_t os_image_size_high = 0;
};

TEST(Unpack, SplitsWellFormedImagesExactly) {
    ImageParts long_trailer;
    long_trailer.trailer = pattern(160, 9);
    ImageParts longest_trailer;
    longest_trailer.trailer = pattern(288, 11);
    ImageParts empty_pieces;
    empty_pieces.loader = {};
    empty_pieces.os_image = {};
    ImageParts large_pieces;
    // Odd sizes, so that copying through a buffer of any even size ends with a partly filled one.
    large_pieces.loader = pattern(70001, 3);
    large_pieces.os_image = pattern(300007, 4);
    const WellFormed cases[] = {
        {"trailer of 32", ImageParts{}},
        {"trailer of 160", long_trailer},
        {"trailer of 288", longest_trailer},
        {"empty loader and OS image", empty_pieces},
        {"pieces larger than a buffer", large_pieces},
        // Without an exact H I mark the high half does not count, whatever it holds.
        {"high half without the mark", ImageParts{}, {'I', 'H'}, 7},
    };
    for (const WellFormed& c : cases) {
        Scratch scratch;
        UpdateHead head = head_for(c.parts);
        // The reserved area is decoded, changed and put back whole, so its other fields keep the
        // values the head came with.
        UpdateReserved reserved = decode_reserved(head);
        reserved.high_mark = c.high_mark;
        // If the 7 of the unmarked case counted, the OS image would be 28 GiB longer than the file
        // holds, and unpack would have to refuse it.
        reserved.os_image_size_high = c.os_image_size_high;
        place_reserved(head, reserved);
        const std::string image = scratch.write("update.img", image_bytes(head, c.parts));
        std::filesystem::create_directory(scratch.path("out"));

        const RunResult result =
            run_tool({"unpack", "--update_image", image, "--output", scratch.path("out")});
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_EQ(result.out, START + writing_lines(with_tool_separator(scratch.path("out"))) +
                                  "unpacking " + image + " ok.\n")
            << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(read_file(scratch.path("out/boot.bin")), c.parts.loader) << c.name;
        EXPECT_EQ(read_file(scratch.path("out/firmware.img")), c.parts.os_image) << c.name;
        EXPECT_EQ(read_file(scratch.path("out/md5.bin")), c.parts.trailer) << c.name;
        // The exact list also catches a temporary file left beside the pieces.
        EXPECT_EQ(Scratch::entries_of(scratch.path("out")),
                  (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin"}))
            << c.name;
    }
}

// With a 100-byte loader and a 300-byte OS image, the first case puts the loader at 150 to 250,
// the OS image at 250 to 550 and 32 trailer bytes behind it, 582 in all. A reader that assumed the
// loader follows the 102-byte head would pick up 48 bytes of filler.
TEST(Unpack, ReadsEachPieceWhereTheHeadSaysItIs) {
    const ImageParts parts;  // a 100-byte loader, a 300-byte OS image
    const struct {
        std::string name;
        std::uint32_t loader_offset;
        std::uint32_t os_image_offset;
        std::size_t trailer_size;
    } cases[] = {
        {"a gap before the loader", 150, 250, 32},
        {"a gap between the pieces", 102, 279, 32},
        {"gaps before both", 131, 263, 160},
        // The trailer's bytes are whatever lies behind the OS image, here the loader too.
        {"the OS image first, the loader behind it", 402, 102, 160},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        UpdateHead head = head_for(parts);
        head.loader_offset = c.loader_offset;
        head.os_image_offset = c.os_image_offset;
        // The filler makes the gaps differ from both pieces, so a read from a wrong offset shows
        // as wrong bytes. The size is counted from the OS image, which puts exactly trailer_size
        // bytes behind it in every case.
        Bytes image = pattern(c.os_image_offset + parts.os_image.size() + c.trailer_size, 77);
        const auto encoded = encode_head(head);
        std::ranges::copy(encoded, image.begin());
        std::ranges::copy(parts.os_image, image.begin() + c.os_image_offset);
        std::ranges::copy(parts.loader, image.begin() + c.loader_offset);
        scratch.write("update.img", image);
        std::filesystem::create_directory(scratch.path("out"));

        const RunResult result = run_tool(
            {"unpack", "--update_image", "update.img", "--output", "out"}, scratch.dir().string());
        EXPECT_EQ(result.status, 0) << c.name << "\n" << result.out;
        EXPECT_EQ(read_file(scratch.path("out/boot.bin")), parts.loader) << c.name;
        EXPECT_EQ(read_file(scratch.path("out/firmware.img")), parts.os_image) << c.name;
        // Taken from the finished image because the trailer can overlap the loader: in the last
        // case it covers 402 to 562, which is the 100 loader bytes and 60 of filler.
        EXPECT_EQ(read_file(scratch.path("out/md5.bin")),
                  Bytes(image.end() - static_cast<std::ptrdiff_t>(c.trailer_size), image.end()))
            << c.name;
    }
}

TEST(Unpack, OutputDirectoryGetsOneSeparator) {
    // The tool runs inside the scratch directory, so the path it prints is the relative one given
    // here. On POSIX both spellings must print "out/boot.bin".
    for (const std::string given : {"out", "out/"}) {
        Scratch scratch;
        scratch.write("update.img", image_bytes(ImageParts{}));
        std::filesystem::create_directory(scratch.path("out"));
        const RunResult result = run_tool(
            {"unpack", "--update_image", "update.img", "--output", given}, scratch.dir().string());
        EXPECT_EQ(result.status, 0) << given;
        // On Windows "out/" gets a backslash too: only the last character is looked at.
        EXPECT_EQ(result.out,
                  START + writing_lines(with_tool_separator(given)) + "unpacking update.img ok.\n")
            << given;
        EXPECT_EQ(read_file(scratch.path("out/boot.bin")), ImageParts{}.loader);
    }
}

struct Refusal {
    std::string name;
    Bytes image;                    // written as update.img unless empty
    std::vector<std::string> args;  // in the scratch directory
    std::string line;               // the failure line
    bool start_only = true;         // no "writing" line comes before it
};

TEST(Unpack, RefusesMalformedImagesAndWritesNothing) {
    const Bytes good = image_bytes(ImageParts{});
    Bytes one_more = good;
    // Whatever lies behind the OS image counts as trailer, so one byte more turns 32 into 33.
    one_more.push_back('x');
    Bytes wrong_tag = good;
    wrong_tag[3] = 'X';
    Bytes loader_past_end = good;
    // A loader size of 0x1FF = 511: 102 + 511 runs past the 534 bytes of the file.
    loader_past_end[head_offset::LOADER_SIZE] = 0xFF;
    // The size is stored low byte first. The 534 bytes of the file are a head of 102, a loader of
    // 100, an OS image of 300 and a trailer of 32.
    loader_past_end[head_offset::LOADER_SIZE + 1] = 0x01;
    Bytes marked = good;
    // H I with a high half of 1 asks for 4 GiB more than the file holds.
    marked[head_offset::RESERVED_AREA + reserved_offset::HIGH_MARK] = 'H';
    marked[head_offset::RESERVED_AREA + reserved_offset::HIGH_MARK + 1] = 'I';
    // The lowest byte of the high half: 1 here adds 2 to the power of 32 to the OS image size.
    marked[head_offset::RESERVED_AREA + reserved_offset::OS_IMAGE_SIZE_HIGH] = 1;

    const std::vector<std::string> standard = {"unpack", "--update_image", "update.img", "--output",
                                               "out"};
    const Refusal cases[] = {
        {"trailer of 33", one_more, standard, "size in invalid"},
        {"trailer of 0", Bytes(good.begin(), good.end() - 32), standard, "size in invalid"},
        {"high mark beyond the file", marked, standard, "size in invalid"},
        {"wrong tag", wrong_tag, standard, "tag is wrong in the update.img"},
        // The tag is there and right: the head is what is missing.
        {"shorter than the head", Bytes(good.begin(), good.begin() + 50), standard,
         "update.img ended early, in the head: got 50 of 102 bytes"},
        {"shorter than the tag", Bytes(good.begin(), good.begin() + 3), standard,
         "tag is wrong in the update.img"},
        {"empty file",
         Bytes{},
         {"unpack", "--update_image", "empty.img", "--output", "out"},
         "tag is wrong in the empty.img"},
        {"loader past the end", loader_past_end, standard,
         "loader of update.img runs past its end: offset 102 + size 511 > 534 bytes"},
        {"missing image",
         {},
         {"unpack", "--update_image", "nothing.img", "--output", "out"},
         "nothing.img is not exist."},
        {"missing output",
         good,
         {"unpack", "--update_image", "update.img", "--output", "nowhere"},
         "nowhere is not exist"},
        {"output is a file",
         good,
         {"unpack", "--update_image", "update.img", "--output", "update.img"},
         "update.img is not a directory"},
        {"image is a directory",
         {},
         {"unpack", "--update_image", "out", "--output", "out"},
         "out is not a regular file"},
    };
    for (const Refusal& c : cases) {
        Scratch scratch;
        if (!c.image.empty()) {
            scratch.write("update.img", c.image);
        }
        // Made in every case, because a case with an empty image gets no update.img; the "empty
        // file" case asks for this one by name.
        scratch.write("empty.img", {});
        // Present in every case, so a refusal comes from what the case is about and not from a
        // missing directory.
        std::filesystem::create_directory(scratch.path("out"));
        const RunResult result = run_tool(c.args, scratch.dir().string());
        EXPECT_EQ(result.status, 1) << c.name;
        // Equality, not a search: it also rules out a "writing" line before the refusal. The
        // failure line is expected on standard output, with nothing on standard error.
        EXPECT_EQ(result.out, START + c.line + "\n") << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_TRUE(Scratch::entries_of(scratch.path("out")).empty()) << c.name;
        // The image itself must survive too, above all where it is also given as the output.
        if (!c.image.empty()) {
            EXPECT_EQ(read_file(scratch.path("update.img")), c.image) << c.name;
        }
    }
}

TEST(Unpack, RefusesToWriteOverTheImageItself) {
    Scratch scratch;
    const Bytes image = image_bytes(ImageParts{});
    // The image carries the name of the second piece and sits in the output directory, so
    // unpacking would replace the file being read.
    scratch.write("firmware.img", image);
    const RunResult result = run_tool(
        {"unpack", "--update_image", "./firmware.img", "--output", "."}, scratch.dir().string());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, START + "refusing to write " + with_tool_separator(".") +
                              "firmware.img: it is the update image ./firmware.img\n");
    EXPECT_EQ(read_file(scratch.path("firmware.img")), image);
    // boot.bin would be written before firmware.img. Its absence shows that the refusal comes
    // before the first piece, not when its turn arrives.
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"firmware.img"});
}

// The pieces of image A stand in the output directory; an unpack of image B fails part way.
struct FailedUnpack {
    std::string name;
    bool on_small_disk = false;  // B's OS image does not fit
    bool directory_at_md5 = false;
    int signal_number = 0;  // sent while firmware.img is being written
};

// The cases stop unpack at different points: while the OS image is written, at the last piece, and
// from outside by a signal. In each of them the old set has to stay complete, including pieces
// whose new version was already written in full.
TEST(Unpack, AFailedUnpackLeavesThePiecesOfTheLastImage) {
    SKIP_UNLESS_POSIX_TOOL();
    const FailedUnpack cases[] = {
        {"full disk", true},
        {"directory at md5.bin", false, true},
        {"interrupted", false, false, SIGTERM},
    };
    for (const FailedUnpack& c : cases) {
        Scratch scratch;
        // Declared after scratch, so it is destroyed first, while the scratch directory still
        // exists.
        SmallDisk disk(scratch, 64 * 1024);
        std::string out = scratch.path("out");
        if (c.on_small_disk) {
            if (!disk.mounted()) {
                GTEST_SKIP() << disk.reason();
            }
            out = disk.path();
        } else {
            std::filesystem::create_directory(out);
        }
        // The old pieces differ from those of image B in length as well as in content, so a
        // replaced or cut file cannot pass for the old one.
        ImageParts a;
        a.loader = pattern(10, 1);
        a.os_image = pattern(20, 2);
        write_file(out + "/boot.bin", a.loader);
        write_file(out + "/firmware.img", a.os_image);
        if (c.directory_at_md5) {
            // A file cannot take the place of a directory, so the failure comes at md5.bin, after
            // boot.bin and firmware.img have had their turn.
            std::filesystem::create_directory(out + "/md5.bin");
        } else {
            write_file(out + "/md5.bin", a.trailer);
        }
        const auto before = Scratch::entries_of(out);
        ImageParts b;
        // 200 KiB cannot fit on the 64 KiB disk. 256 MiB keeps the tool writing long enough for
        // the signal to arrive in the middle. The directory case needs no special size and takes
        // 300 bytes.
        b.os_image = pattern(c.on_small_disk ? 200 * 1024 : c.signal_number ? 256 << 20 : 300, 6);
        const std::string image = scratch.write("update.img", image_bytes(b));
        // The image is on disk now, so its up to 256 MiB need not stay in memory while the tool
        // runs.
        b = {};

        // Started in the background because run_tool would return after the end, too late for a
        // signal.
        RunningTool tool({"unpack", "--update_image", image, "--output", out}, "");
        ASSERT_TRUE(tool.started());
        if (c.signal_number != 0) {
            // Waits for the line that announces the OS image, since an earlier signal could end
            // the tool before it wrote anything. If the assertion leaves the test, the destructor
            // of tool ends the child.
            ASSERT_TRUE(tool.printed("firmware.img...")) << c.name;
            tool.signal(c.signal_number);
        }
        const RunResult result = tool.wait();
        // SIGTERM is 15, so 143 is expected. A tool that cleans up and then exits with 143 itself
        // would look the same.
        EXPECT_EQ(result.status, c.signal_number != 0 ? 128 + c.signal_number : 1) << c.name;
        // The same names as before: temporary files must be gone too, even after the signal.
        EXPECT_EQ(Scratch::entries_of(out), before) << c.name << result.out;
        EXPECT_EQ(read_file(out + "/boot.bin"), a.loader) << c.name;
        EXPECT_EQ(read_file(out + "/firmware.img"), a.os_image) << c.name;
        // In the directory case md5.bin has no content to compare; the list of names above covers
        // it.
        if (!c.directory_at_md5) {
            EXPECT_EQ(read_file(out + "/md5.bin"), a.trailer) << c.name;
        }
    }
}

TEST(Unpack, ReplacesASymbolicLinkAtAPieceNeverWhatItPointsTo) {
    SKIP_UNLESS_POSIX_TOOL();
    const ImageParts parts;
    const struct {
        std::string piece;
        std::string link_target;  // relative to out/
        Bytes expected;
    } cases[] = {
        {"boot.bin", "../victim", parts.loader},
        {"firmware.img", "../victim", parts.os_image},
        {"md5.bin", "../victim", parts.trailer},
        {"boot.bin", "../created-outside", parts.loader},  // a link to nothing yet
    };
    for (const auto& c : cases) {
        Scratch scratch;
        // Text that matches none of the pieces, so writing through the link would change it.
        const Bytes victim = bytes_of("not the tool's to write");
        scratch.write("victim", victim);
        const std::string image = scratch.write("update.img", image_bytes(parts));
        std::filesystem::create_directory(scratch.path("out"));
        std::filesystem::create_symlink(c.link_target, scratch.path("out/" + c.piece));
        const RunResult result =
            run_tool({"unpack", "--update_image", image, "--output", scratch.path("out")});
        EXPECT_EQ(result.status, 0) << c.piece << result.out;
        // read_file follows links, so the content check below could not tell a new file from a
        // link that was written through.
        EXPECT_FALSE(std::filesystem::is_symlink(scratch.path("out/" + c.piece))) << c.piece;
        EXPECT_EQ(read_file(scratch.path("out/" + c.piece)), c.expected) << c.piece;
        EXPECT_EQ(read_file(scratch.path("victim")), victim) << c.piece;
        // "created-outside" must not appear: opening a dangling link to create a file would make
        // its target, outside the output directory.
        EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"out", "update.img", "victim"}))
            << c.piece;
    }
}

TEST(Unpack, RefusesToWriteOverTheImageSpelledInAnotherCase) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    // FAT ignores case in names, so FIRMWARE.IMG and the piece firmware.img are one file there.
    // Comparing the two paths as text would miss that, and the image would be overwritten.
    FuseDisk fat(scratch, FuseDisk::Kind::fat, 64);
    if (!fat.mounted()) {
        GTEST_SKIP() << fat.reason();
    }
    const Bytes image = image_bytes(ImageParts{});
    write_file(fat.path() + "/FIRMWARE.IMG", image);
    const RunResult result =
        run_tool({"unpack", "--update_image", "FIRMWARE.IMG", "--output", "."}, fat.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              START + "refusing to write ./firmware.img: it is the update image FIRMWARE.IMG\n");
    EXPECT_EQ(read_file(fat.path() + "/FIRMWARE.IMG"), image);
    // The entry keeps its capitals and stands alone, so the image was not replaced under the
    // piece's spelling and boot.bin was not written first.
    EXPECT_EQ(Scratch::entries_of(fat.path()), std::vector<std::string>{"FIRMWARE.IMG"});
}

}  // namespace
}  // namespace tolvane::test
