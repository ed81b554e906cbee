// SPDX-License-Identifier: MIT
// info on packed and hand-built images: every field, the digest check, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

using nlohmann::json;

// With exceptions off, text that is no JSON yields a discarded value; the test is then marked
// failed with the text shown, and goes on.
json parsed(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << text;
    return value;
}

// Packs a 100-byte loader and a 300-byte package for QV918A, with the version 0x0A0B0C0D.
std::string packed_image(const Scratch& scratch, const std::vector<std::string>& extra = {}) {
    scratch.write("loader.bin", pattern(100, 2));
    scratch.write("os.img", android_package(300, 0x0A0B0C0D));
    std::vector<std::string> args = {"pack",       "--chip", "QV918A",   "--loader",  "loader.bin",
                                     "--os_image", "os.img", "--output", "update.img"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult result = run_tool(args, scratch.dir().string());
    EXPECT_EQ(result.status, 0) << result.out;
    return scratch.path("update.img");
}

TEST(Info, ReportsWhatWasPacked) {
    Scratch scratch;
    // Single-digit fields show that each one is padded to its width.
    packed_image(scratch, {"--release_time", "2026-02-03T04:05:06"});
    // The path is given relative to the scratch directory, and the report's file field must repeat
    // it as given.
    const RunResult result =
        run_tool({"info", "--update_image", "update.img", "--json"}, scratch.dir().string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const json report = parsed(result.out);
    // The file size is 102 for the head + 100 + 300 + 32 for the trailer = 534. The chip code is
    // the name without QV in ASCII: '9' '1' '8' 'A' are 39 31 38 41. os_size_mib is 0 because 300
    // bytes do not fill one MiB.
    const json expected = {
        {"file", "update.img"},
        {"file_size", 534},
        {"compression", "none"},
        {"compressed_size", nullptr},
        {"tag", "QVFW"},
        {"head_size", 102},
        {"version", 0x0A0B0C0D},
        {"release_time", "2026-02-03T04:05:06"},
        {"chip", 0x39313841},
        {"chip_name", "QV918A"},
        {"loader_offset", 102},
        {"loader_size", 100},
        {"os_image_offset", 202},
        {"os_image_size", 300},
        {"high_mark", false},
        {"os_type", 1},
        {"os_size_mib", 0},
        {"trailer_size", 32},
        {"md5", "ok"},
        {"well_formed", true},
        {"problems", json::array()},
    };
    EXPECT_EQ(report, expected) << report.dump(2);
    std::vector<std::string> keys;
    // nlohmann::json sorts its keys, so the order of the output shows only in an ordered_json
    // parsed from the same text.
    const auto in_order = nlohmann::ordered_json::parse(result.out, nullptr, false);
    for (const auto& item : in_order.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys.front(), "file");
    EXPECT_EQ(keys.back(), "problems");

    const RunResult lines =
        run_tool({"info", "--update_image", "update.img"}, scratch.dir().string());
    EXPECT_EQ(lines.status, 0);
    // 959526977 is 0x39313841 in decimal; the newline in front ties the match to the start of a
    // line.
    EXPECT_NE(lines.out.find("\nchip:            959526977 (QV918A)\n"), std::string::npos)
        << lines.out;
    EXPECT_NE(lines.out.find("\nversion:         168496141 (0x0a0b0c0d)\n"), std::string::npos)
        << lines.out;
    EXPECT_TRUE(lines.out.ends_with("\nupdate.img is well formed and intact\n")) << lines.out;
    // Both runs of info must leave the directory as pack left it: the two inputs and the image.
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img", "update.img"}));
}

// One image with what both output forms must say about it. status is the exit status of either
// run, while well_formed covers the layout alone, so a wrong digest gives status 1 with
// well_formed true.
struct InfoCase {
    std::string name;
    Bytes image;
    int status;
    std::string md5;
    bool well_formed;
    std::string closing;  // the last line without --json
};

TEST(Info, ChecksTheDigestAndTheLayout) {
    ImageParts parts;
    // The trailer is left empty here because the digest covers the bytes before it and cannot
    // cover itself; with_trailer then adds a trailer to a copy for each case.
    const Bytes body = image_bytes(head_for(parts), ImageParts{parts.loader, parts.os_image, {}});
    const Bytes digest = bytes_of(md5sum_of(body));
    const auto with_trailer = [&](const Bytes& trailer) {
        Bytes image = body;
        image.insert(image.end(), trailer.begin(), trailer.end());
        return image;
    };
    Bytes sound = with_trailer(digest);
    Bytes flipped = sound;
    // The digest was taken before this change and no size moves, so the layout stays right and
    // only the digest disagrees.
    flipped[300] ^= 0x01;
    Bytes long_trailer = digest;
    // Newlines fill the digest up to 160 bytes; the digest at the front must still be found and
    // checked.
    long_trailer.resize(160, '\n');
    Bytes wrong_tag = body;
    wrong_tag[0] = 'X';
    // The digest is taken again over the changed bytes, so it would match; the expected
    // "unchecked" can thus come only from the tag.
    const Bytes wrong_tag_digest = bytes_of(md5sum_of(wrong_tag));
    wrong_tag.insert(wrong_tag.end(), wrong_tag_digest.begin(), wrong_tag_digest.end());
    // A digest that disagrees and a trailer without one differ in status: the 288 bytes that are
    // no digest still give 0, the flipped byte gives 1. The added x makes 32 + 1 = 33 bytes, which
    // is no accepted trailer length, so the digest in it goes unchecked.
    const InfoCase cases[] = {
        {"intact", sound, 0, "ok", true, "x.img is well formed and intact"},
        {"a flipped byte in the OS image", flipped, 1, "mismatch", true,
         "x.img is well formed but not intact: the MD5 digest does not match the trailer"},
        {"a 160-byte trailer", with_trailer(long_trailer), 0, "ok", true,
         "x.img is well formed and intact"},
        {"a 288-byte trailer that is no digest", with_trailer(pattern(288)), 0, "unchecked", true,
         "x.img is well formed; its trailer holds no MD5 digest to check"},
        // No update image: nothing after the tag is judged, the digest included.
        {"a wrong tag", wrong_tag, 1, "unchecked", false,
         "x.img is not well formed: the tag is not QVFW"},
        {"one byte too many", with_trailer(bytes_of(text_of(digest) + "x")), 1, "unchecked", false,
         "x.img is not well formed: the trailer length is 33, not 32, 160 or 288"},
        {"shorter than a head", pattern(50), 1, "unchecked", false,
         "x.img is not well formed: the file is shorter than the 102-byte head"},
    };
    for (const InfoCase& c : cases) {
        Scratch scratch;
        scratch.write("x.img", c.image);
        const RunResult json_run =
            run_tool({"info", "--update_image", "x.img", "--json"}, scratch.dir().string());
        EXPECT_EQ(json_run.status, c.status) << c.name;
        const json report = parsed(json_run.out);
        EXPECT_EQ(report["md5"], c.md5) << c.name;
        EXPECT_EQ(report["well_formed"], c.well_formed) << c.name;
        // The problems list is wider than well_formed: a digest mismatch is listed there too,
        // though the layout is right, so an empty list goes with status 0 and not with
        // well_formed.
        EXPECT_EQ(report["problems"].empty(), c.status == 0) << c.name;
        EXPECT_EQ(report["file_size"], c.image.size()) << c.name;

        const RunResult lines =
            run_tool({"info", "--update_image", "x.img"}, scratch.dir().string());
        EXPECT_EQ(lines.status, c.status) << c.name;
        EXPECT_TRUE(lines.out.ends_with("\n" + c.closing + "\n")) << c.name << "\n" << lines.out;
        // The head's fields are shown only when the tag says the file is an update image; the
        // JSON report keeps them whatever the tag.
        const bool update_tag = c.image.size() >= 4 && c.image[0] == 'Q' && c.image[1] == 'V' &&
                                c.image[2] == 'F' && c.image[3] == 'W';
        EXPECT_EQ(lines.out.find("\nrelease_time:") != std::string::npos, update_tag)
            << c.name << "\n"
            << lines.out;
        // A head can be decoded from 102 bytes on, so the 50-byte file is the one case without
        // this field.
        EXPECT_EQ(report.contains("release_time"), c.image.size() >= 102) << c.name;
        EXPECT_EQ(scratch.entries(), std::vector<std::string>{"x.img"}) << c.name;
    }
}

TEST(Info, PathsThatAreNoImage) {
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {"missing.img", "missing.img is not exist."},
        {"dir", "dir is not a regular file"},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        // Made for both cases, so that the path alone decides which refusal comes.
        std::filesystem::create_directory(scratch.path("dir"));
        const RunResult lines =
            run_tool({"info", "--update_image", c.path}, scratch.dir().string());
        EXPECT_EQ(lines.status, 1) << c.path;
        // The refusal is the report itself, so it is expected on standard output although the run
        // ends with status 1.
        EXPECT_EQ(lines.out, c.line + "\n");
        const RunResult json_run =
            run_tool({"info", "--update_image", c.path, "--json"}, scratch.dir().string());
        EXPECT_EQ(json_run.status, 1) << c.path;
        const json report = parsed(json_run.out);
        EXPECT_EQ(report["well_formed"], false);
        // The JSON form carries the same line as its sole problem, and well_formed is false rather
        // than left out.
        EXPECT_EQ(report["problems"], json::array({c.line}));
    }
}

// --pack_args prints the options only for an image pack could have written, and otherwise
// names the first field that pack would have written differently.
TEST(Info, PackArgsOnlyForImagesPackWrites) {
    // make builds update.img in an empty scratch directory, or leaves it out for the missing case.
    // out is compared whole, so the wording is fixed here down to the last newline.
    const struct {
        const char* name;
        std::function<void(Scratch&)> make;
        int status;
        std::string out;
    } cases[] = {
        {"packed",
         [](Scratch& s) {
             // The expected output puts each word on a line of its own and holds no input or
             // output paths, just the chip and the release time.
             packed_image(s, {"--release_time", "2026-02-03T04:05:06"});
         },
         0, "--chip\nQV918A\n--release_time\n2026-02-03T04:05:06\n"},
        {"a 160-byte trailer",
         [](Scratch& s) {
             ImageParts parts;
             // This length passes the layout rules, yet pack writes 32 bytes, so a well-formed
             // image can still have no pack options.
             parts.trailer = Bytes(160, 'a');
             s.write("update.img", image_bytes(parts));
         },
         1, "no pack options rebuild update.img: trailer is 160 bytes, not 32\n"},
        {"a head of another size",
         [](Scratch& s) {
             ImageParts parts;
             UpdateHead head = head_for(parts);
             // Set after head_for, so the other fields keep the values it gave them and head_size
             // is the one the message must name.
             head.head_size = 64;
             s.write("update.img", image_bytes(head, parts));
         },
         1, "no pack options rebuild update.img: head_size is 64, not 102\n"},
        {"a code no chip name gives",
         [](Scratch& s) {
             ImageParts parts;
             UpdateHead head = head_for(parts);
             head.chip = 0x12;
             s.write("update.img", image_bytes(head, parts));
         },
         1,
         "no pack options rebuild update.img: chip is 18 (0x00000012), which no chip name "
         "gives\n"},
        {"a chip name the shell would expand",
         [](Scratch& s) {
             s.write("loader.bin", pattern(100, 2));
             s.write("os.img", android_package(300, 1));
             // pack accepts this name, and the code holds '9' and '*' as 39 2a with zero bytes
             // behind them. A failing ASSERT_EQ leaves only this lambda, so the checks in the loop
             // still run.
             ASSERT_EQ(run_tool({"pack", "--chip", "QV9*", "--loader", "loader.bin", "--os_image",
                                 "os.img", "--output", "update.img"},
                                s.dir().string())
                           .status,
                       0);
         },
         1,
         "no pack options rebuild update.img: chip is 959053824 (0x392a0000), the name 'QV9*', "
         "which the shell would split or expand\n"},
        {"shorter than a head", [](Scratch& s) { s.write("update.img", pattern(50)); }, 1,
         "no pack options rebuild update.img: the file is shorter than the 102-byte head\n"},
        {"missing", [](Scratch&) {}, 1, "update.img is not exist.\n"},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        c.make(scratch);
        // Taken after make, so that the comparison below shows what info itself added or removed.
        const auto before = scratch.entries();
        const RunResult result = run_tool({"info", "--update_image", "update.img", "--pack_args"},
                                          scratch.dir().string());
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.out, c.out) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(scratch.entries(), before) << c.name;
    }
}

TEST(Info, PackArgsAndJsonAreOneOrTheOther) {
    Scratch scratch;
    packed_image(scratch);
    // The image is one that pack has just written, so the refusal can come only from the two
    // options together: a usage error with status 2, its message on standard error and no report
    // at all.
    const RunResult result = run_tool(
        {"info", "--update_image", "update.img", "--pack_args", "--json"}, scratch.dir().string());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with(
        "tolvane info: error: argument --pack_args: not allowed with argument --json\n"))
        << result.err;
}

}  // namespace
}  // namespace tolvane::test

namespace tolvane::test {
namespace {

// Behind the H I mark the OS image size has a high half: both halves are shown, in the text as
// in the JSON, also when the file is far too short to hold that much.
TEST(Info, AnOsImageSizeOver4GiBIsShownWhole) {
    Scratch scratch;
    Bytes image = image_bytes(ImageParts{});
    image[head_offset::RESERVED_AREA + reserved_offset::HIGH_MARK] = 'H';
    image[head_offset::RESERVED_AREA + reserved_offset::HIGH_MARK + 1] = 'I';
    image[head_offset::RESERVED_AREA + reserved_offset::OS_IMAGE_SIZE_HIGH] = 1;
    scratch.write("big.img", image);
    // 4294967296 + 300 = 4294967596, where 300 is the low half that the unchanged head already
    // holds.
    const std::uint64_t whole = (std::uint64_t{1} << 32) + 300;
    const RunResult lines = run_tool({"info", "--update_image", "big.img"}, scratch.dir().string());
    EXPECT_NE(lines.out.find("\nos_image_size:   " + std::to_string(whole) + " (4.0 GiB)\n"),
              std::string::npos)
        << lines.out;
    EXPECT_NE(lines.out.find("\nhigh_mark:       yes\n"), std::string::npos) << lines.out;
    const RunResult json_run =
        run_tool({"info", "--update_image", "big.img", "--json"}, scratch.dir().string());
    EXPECT_EQ(nlohmann::json::parse(json_run.out)["os_image_size"], whole);
}

}  // namespace
}  // namespace tolvane::test
