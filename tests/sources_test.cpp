// SPDX-License-Identifier: MIT
// One engine over every source: the same damage gives the same line and status from a file,
// from a pipe and from a zstd file (apart from the path); what needs no size is judged at once;
// and unpack refuses, before writing, an input that is one of its outputs, whatever kind of
// source it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "format/update_head.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

bool has_command(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string last_line(const std::string& out) {
    const std::size_t end = out.empty() || out.back() != '\n' ? out.size() : out.size() - 1;
    const std::size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
    return out.substr(start == std::string::npos || start >= end ? 0 : start + 1,
                      end - (start == std::string::npos || start >= end ? 0 : start + 1));
}

// The line with the path as given (a word of its own) replaced by IMAGE, so that lines from
// sources of different names compare.
std::string with_path_as_image(const std::string& line, const std::string& path) {
    return std::regex_replace(line, std::regex("(^|\\s)" + regex_quoted(path) + "(?=\\s|$)"),
                              "$1IMAGE");
}

// An image whose trailer is the digest of what comes before it, so that each row's damage is
// the only fault there is.
Bytes digested(Bytes body) {
    const Bytes digest = bytes_of(md5sum_of(body));
    body.insert(body.end(), digest.begin(), digest.end());
    return body;
}

Bytes sound_image() {
    const ImageParts parts;
    return digested(image_bytes(head_for(parts), ImageParts{parts.loader, parts.os_image, {}}));
}

Bytes changed(Bytes image, const std::function<void(Bytes&)>& change) {
    change(image);
    return image;
}

struct Damage {
    std::string name;
    Bytes image;
    std::string unpack_line;  // the last line unpack prints, with IMAGE for the path
    std::string info_line;    // info's closing line, likewise
};

std::vector<Damage> damages() {
    const Bytes sound = sound_image();  // 534 bytes: loader at 102, OS image at 202
    const auto cut = [&](std::size_t size) { return Bytes(sound.begin(), sound.begin() + size); };
    const auto longer = [&](const Bytes& tail) {
        Bytes image(sound.begin(), sound.end() - 32);
        image.insert(image.end(), tail.begin(), tail.end());
        return image;
    };
    const std::string not_well_formed = "IMAGE is not well formed: ";
    return {
        {"sound", sound, "unpacking IMAGE ok.", "IMAGE is well formed and intact"},
        {"empty",
         {},
         "tag is wrong in the IMAGE",
         not_well_formed + "the file is shorter than the 102-byte head"},
        {"short head", cut(50), "IMAGE ended early, in the head: got 50 of 102 bytes",
         not_well_formed + "the file is shorter than the 102-byte head"},
        {"wrong tag", changed(sound, [](Bytes& b) { b[1] = 'X'; }), "tag is wrong in the IMAGE",
         not_well_formed + "the tag is not QVFW"},
        // The head size is not read: the pieces are found through their offsets alone.
        {"wrong head size", digested(changed(cut(502), [](Bytes& b) { b[4] = 64; })),
         "unpacking IMAGE ok.", "IMAGE is well formed and intact"},
        // A loader size of 0x1FF: 102 + 511 runs past the 534 bytes of the image.
        {"loader past the end",
         digested(changed(cut(502),
                          [](Bytes& b) {
                              b[head_offset::LOADER_SIZE] = 0xFF;
                              b[head_offset::LOADER_SIZE + 1] = 0x01;
                          })),
         "loader of IMAGE runs past its end: offset 102 + size 511 > 534 bytes",
         not_well_formed + "the loader runs past the end of the file"},
        // An empty loader where the image ends: its piece is made when the stream has ended.
        {"an empty loader at the end",
         digested(changed(cut(502),
                          [](Bytes& b) {
                              b[head_offset::LOADER_OFFSET] = 0x16;  // 534
                              b[head_offset::LOADER_OFFSET + 1] = 0x02;
                              b[head_offset::LOADER_SIZE] = 0;
                          })),
         "unpacking IMAGE ok.", "IMAGE is well formed and intact"},
        {"cut in the loader", cut(150), "size in invalid",
         not_well_formed + "the trailer length is -352, not 32, 160 or 288; the loader runs "
                           "past the end of the file"},
        {"cut in the OS image", cut(400), "size in invalid",
         not_well_formed + "the trailer length is -102, not 32, 160 or 288"},
        {"cut in the trailer", cut(524), "size in invalid",
         not_well_formed + "the trailer length is 22, not 32, 160 or 288"},
        {"one byte too many", changed(sound, [](Bytes& b) { b.push_back('x'); }), "size in invalid",
         not_well_formed + "the trailer length is 33, not 32, 160 or 288"},
        {"a trailer of 288 bytes", longer(Bytes(288, 'x')), "unpacking IMAGE ok.",
         "IMAGE is well formed; its trailer holds no MD5 digest to check"},
        {"one byte after a trailer of 288 bytes", longer(Bytes(289, 'x')), "size in invalid",
         not_well_formed + "the trailer length is 289, not 32, 160 or 288"},
        {"a wrong trailer length", longer(Bytes(100, 'x')), "size in invalid",
         not_well_formed + "the trailer length is 100, not 32, 160 or 288"},
    };
}

struct Form {
    std::string name;
    std::string image;   // the --update_image argument
    std::string before;  // in front of the tool on its command line
    std::string after;   // behind its arguments
};

TEST(Sources, TheSameDamageGivesTheSameLineFromEverySource) {
    const bool zstd = has_command("zstd");
    for (const Damage& d : damages()) {
        Scratch scratch;
        scratch.write("x.img", d.image);
        std::vector<Form> forms = {
            {"file", "x.img", "", ""},
            {"pipe", "-", "cat x.img | ", ""},
            {"standard input from the file", "-", "", " < x.img"},
        };
        if (zstd) {
            ASSERT_TRUE(run_shell("zstd -q x.img -o x.img.zst", scratch.dir().string()).status ==
                        0);
            forms.push_back({"zstd file", "x.img.zst", "", ""});
            forms.push_back({"zstd pipe", "-", "zstd -dc x.img.zst | cat | ", ""});
        }
        for (const Form& f : forms) {
            std::filesystem::remove_all(scratch.path("out"));
            std::filesystem::create_directory(scratch.path("out"));
            const std::string context = d.name + ", " + f.name;
            const RunResult unpacked = run_shell(
                f.before + "$TOLVANE unpack --update_image " + f.image + " --output out" + f.after,
                scratch.dir().string());
            const bool unpacks = d.unpack_line.starts_with("unpacking");
            EXPECT_EQ(unpacked.status, unpacks ? 0 : 1) << context << "\n" << unpacked.out;
            EXPECT_EQ(with_path_as_image(last_line(unpacked.out), f.image), d.unpack_line)
                << context << "\n"
                << unpacked.out;
            if (!unpacks) {
                EXPECT_TRUE(Scratch::entries_of(scratch.path("out")).empty()) << context;
            }
            const RunResult info =
                run_shell(f.before + "$TOLVANE info --update_image " + f.image + f.after,
                          scratch.dir().string());
            EXPECT_EQ(info.status, d.info_line.find(" not ") == std::string::npos ? 0 : 1)
                << context;
            EXPECT_EQ(with_path_as_image(last_line(info.out), f.image), d.info_line)
                << context << "\n"
                << info.out;
        }
    }
    if (!zstd) {
        GTEST_SKIP() << "the zstd forms were not tried: zstd is not installed";
    }
}

// The tag needs no size: an endless stream with a wrong tag is refused at its first bytes, and
// one that goes on behind a valid head is refused where its trailer grows too long.
TEST(Sources, WhatNeedsNoSizeIsJudgedAtOnce) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("x.img", sound_image());
    std::filesystem::create_directory(scratch.path("out"));
    const struct {
        std::string name;
        std::string command;
        std::string line;
    } cases[] = {
        {"info of /dev/zero", "timeout 20 $TOLVANE info --update_image /dev/zero",
         "/dev/zero is not well formed: the tag is not QVFW"},
        {"info of zeros through a pipe",
         "cat /dev/zero | timeout 20 $TOLVANE info --update_image -",
         "- is not well formed: the tag is not QVFW"},
        {"unpack of /dev/zero", "timeout 20 $TOLVANE unpack --update_image /dev/zero --output out",
         "tag is wrong in the /dev/zero"},
        {"unpack of an image followed by endless zeros",
         "{ cat x.img; cat /dev/zero; } | timeout 20 $TOLVANE unpack --update_image - --output out",
         "size in invalid"},
    };
    for (const auto& c : cases) {
        const RunResult result = run_shell(c.command, scratch.dir().string());
        EXPECT_EQ(result.status, 1) << c.name << "\n" << result.out;
        EXPECT_EQ(last_line(result.out), c.line) << c.name << "\n" << result.out;
        EXPECT_TRUE(Scratch::entries_of(scratch.path("out")).empty()) << c.name;
    }
}

// Whatever kind of source the image is, unpack refuses it before writing when it is one of its
// own outputs, and leaves it as it was.
TEST(Sources, AnInputAtAnOutputIsRefusedBeforeWriting) {
    const Bytes image = sound_image();
    const struct {
        std::string name;
        std::string prepare;  // makes out/NAME from x.img
        std::string piece;    // NAME
        std::string command;
        std::string image;  // the path the line names
        bool needs_zstd = false;
    } cases[] = {
        {"the image kept as md5.bin", "cp x.img out/md5.bin", "md5.bin",
         "$TOLVANE unpack --update_image out/md5.bin --output out", "out/md5.bin"},
        {"the image kept as boot.bin, reached another way", "cp x.img out/boot.bin", "boot.bin",
         "$TOLVANE unpack --update_image ./out/../out/boot.bin --output out",
         "./out/../out/boot.bin"},
        {"standard input from md5.bin", "cp x.img out/md5.bin", "md5.bin",
         "$TOLVANE unpack --update_image - --output out < out/md5.bin", "-"},
        {"a zstd image kept as firmware.img", "zstd -qc x.img > out/firmware.img", "firmware.img",
         "$TOLVANE unpack --update_image out/firmware.img --output out", "out/firmware.img", true},
        {"standard input from a zstd image kept as boot.bin", "zstd -qc x.img > out/boot.bin",
         "boot.bin", "$TOLVANE unpack --update_image - --output out < out/boot.bin", "-", true},
    };
    for (const auto& c : cases) {
        if (c.needs_zstd && (!has_command("zstd") || tool_is_windows())) {
            std::cout << "skipped, zstd is not installed or the build reads no compressed images: "
                      << c.name << "\n";
            continue;
        }
        Scratch scratch;
        scratch.write("x.img", image);
        std::filesystem::create_directory(scratch.path("out"));
        ASSERT_EQ(run_shell(c.prepare, scratch.dir().string()).status, 0) << c.name;
        const Bytes before = read_file(scratch.path("out/" + c.piece));
        const RunResult result = run_shell(c.command, scratch.dir().string());
        EXPECT_EQ(result.status, 1) << c.name << "\n" << result.out;
        EXPECT_EQ(last_line(result.out), "refusing to write " + with_tool_separator("out") +
                                             c.piece + ": it is the update image " + c.image)
            << c.name << "\n"
            << result.out;
        EXPECT_EQ(Scratch::entries_of(scratch.path("out")), std::vector<std::string>{c.piece})
            << c.name;
        EXPECT_EQ(read_file(scratch.path("out/" + c.piece)), before) << c.name;
    }
}

// --pack_args needs only the head, the start of the OS image and the trailer: it reads them
// from every source info reads.
TEST(Sources, PackArgsReadsEverySourceInfoReads) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100, 2));
    scratch.write("os.img", android_package(300, 0x0A0B0C0D));
    const std::string dir = scratch.dir().string();
    ASSERT_EQ(run_shell("$TOLVANE pack --chip QV86 --loader loader.bin --os_image os.img "
                        "--release_time 2026-02-03T04:05:06 --output u.img",
                        dir)
                  .status,
              0);
    const std::string expected = "--chip\nQV86\n--release_time\n2026-02-03T04:05:06\n";
    std::vector<std::pair<std::string, std::string>> forms = {
        {"file", "$TOLVANE info --update_image u.img --pack_args"},
        {"standard input", "$TOLVANE info --update_image - --pack_args < u.img"},
        {"pipe", "cat u.img | $TOLVANE info --update_image - --pack_args"},
    };
    if (has_command("zstd") && has_command("xz")) {
        ASSERT_EQ(run_shell("zstd -qc u.img > u.img.zst && xz -c u.img > u.img.xz", dir).status, 0);
        forms.emplace_back("zstd file", "$TOLVANE info --update_image u.img.zst --pack_args");
        forms.emplace_back("xz pipe", "cat u.img.xz | $TOLVANE info --update_image - --pack_args");
    } else {
        std::cout << "skipped the compressed forms: zstd or xz is not installed\n";
    }
    for (const auto& [name, command] : forms) {
        const RunResult result = run_shell(command, dir);
        EXPECT_EQ(result.status, 0) << name << "\n" << result.out;
        EXPECT_EQ(result.out, expected) << name;
    }
}

}  // namespace
}  // namespace tolvane::test
