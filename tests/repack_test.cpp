// SPDX-License-Identifier: MIT
// repack and extract against the commands they stand for: repack must write exactly what
// unpack and then pack with `info --pack_args` and the changed options write, from every
// source, and refuse what --pack_args refuses with its line; in place it leaves the old image
// or the new one whatever moment it is stopped at. extract must write exactly unpack's file
// for each piece, judge the image as unpack does, and read a stream no further than the piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "copy/shared_extents.hpp"
#include "format/update_head.hpp"
#include "support/host.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

// The name goes into the shell line unquoted, so it must be a plain word. Only the exit status
// counts, as both output streams are discarded.
bool has_command(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Newlines at the end are dropped first, or the last line of "a\nb\n" would be empty instead of
// "b". Text without a newline is returned whole, and empty text stays empty.
std::string last_line(const std::string& out) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const std::size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

// timeout for a command whose input comes through process substitution: the shell that execs
// timeout has already started the writer, so timeout becomes its parent. Without --foreground
// timeout moves to a process group of its own, and its end would leave the test run's group
// orphaned; the kernel then sends SIGHUP to whatever of that group is stopped at that moment,
// such as the child strace stops until it takes hold of it in another test.
const std::string timeout_adopting_the_writer = "timeout --foreground 20";

// A newline ends a line and does not start another: "a\nb\n" gives two lines, and empty text gives
// none. Empty lines in between are kept.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        // Without a final newline, end is npos and the count is huge. substr cuts it to what is
        // left, and the next step then sets start to the size, which ends the loop.
        lines.push_back(out.substr(start, end - start));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// An OS image that both probes read: an Android package whose first sector also ends in the
// flax tag, so that the two chip classes find different versions in it.
Bytes dual_os_image() {
    Bytes os = android_package(3000, 0x01020304);
    const std::string tag = "QVflaxFW";
    // The tag's 8 bytes fill offsets 504 to 511, the end of a 512-byte sector.
    std::copy(tag.begin(), tag.end(), os.begin() + 504);
    os[4] = 0x0a;
    os[6] = 0x0b;
    os[8] = 0x0c;
    os[9] = 0x0d;
    return os;
}

// A flax first sector and nothing an Android probe reads.
Bytes flax_os_image() {
    Bytes os = pattern(2048, 9);
    const std::string tag = "QVflaxFW";
    std::copy(tag.begin(), tag.end(), os.begin() + 504);
    return os;
}

struct ImageCase {
    std::string name;
    std::vector<std::string> pack_args;  // beside --loader, --os_image and --output
    Bytes loader;
    Bytes os_image;
};

std::vector<ImageCase> image_cases() {
    // Every case carries this fixed time, so no image depends on when the test runs.
    const std::vector<std::string> time = {"--release_time", "2024-05-06T07:08:09"};
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), time.begin(), time.end());
        return args;
    };
    // The cases cover a chip of each class, the flag without a value, and a loader of zero bytes,
    // where the OS image starts right where the loader does.
    return {
        {"android", with({"--chip", "QV86"}), pattern(1000, 3), dual_os_image()},
        {"flax", with({"--chip", "QVFLAX"}), pattern(700, 4), flax_os_image()},
        {"non_android", with({"--chip", "QV918A", "--non_android_os"}), pattern(333, 5),
         dual_os_image()},
        {"empty_loader", with({"--chip", "QV86"}), {}, android_package(200, 0x0a0b0c0d)},
    };
}

// A change as repack takes it, and what it does to the pack options.
struct Change {
    std::string name;
    // The words given to repack and the edit made by apply must describe the same change. The
    // edited options go to pack, whose result is the one repack is held to.
    std::vector<std::string> repack_args;
    std::function<void(std::map<std::string, std::string>&)> apply;
};

// An empty value in the map stands for a flag, and erasing the key takes the flag away. "none"
// must reproduce the image with the options it already has, and "all" also gives the chip in lower
// case.
std::vector<Change> changes() {
    return {
        {"none", {}, [](auto&) {}},
        {"release_time",
         {"--release_time", "2030-12-31T23:59:58"},
         [](auto& o) { o["--release_time"] = "2030-12-31T23:59:58"; }},
        {"non_android_os", {"--non_android_os"}, [](auto& o) { o["--non_android_os"] = ""; }},
        {"android_os", {"--android_os"}, [](auto& o) { o.erase("--non_android_os"); }},
        {"chip_same_class", {"--chip", "QV918A"}, [](auto& o) { o["--chip"] = "QV918A"; }},
        {"chip_flax", {"--chip", "QV947T"}, [](auto& o) { o["--chip"] = "QV947T"; }},
        {"chip_android", {"--chip", "QV86"}, [](auto& o) { o["--chip"] = "QV86"; }},
        {"all",
         {"--chip", "qvflax", "--release_time", "2001-02-03T04:05:06", "--non_android_os"},
         [](auto& o) {
             o["--chip"] = "qvflax";
             o["--release_time"] = "2001-02-03T04:05:06";
             o["--non_android_os"] = "";
         }},
    };
}

// The inverse of words_of. A name is a flag when it is the last word or the next one starts with
// "--", so no value may start that way. For example --chip QV86 --non_android_os gives "--chip"
// the value "QV86" and "--non_android_os" an empty one. A repeated name keeps its last value.
std::map<std::string, std::string> options_of(const std::vector<std::string>& words) {
    std::map<std::string, std::string> options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool flag = i + 1 == words.size() || words[i + 1].starts_with("--");
        options[words[i]] = flag ? "" : words[i + 1];
        // Steps over the value just taken, which would otherwise be read as the next option's
        // name.
        i += flag ? 0 : 1;
    }
    return options;
}

// The map's order is that of the names, so pack gets the options sorted and not as info printed
// them. An empty value adds no word, which is what turns the entry back into a bare flag.
std::vector<std::string> words_of(const std::map<std::string, std::string>& options) {
    std::vector<std::string> words;
    for (const auto& [name, value] : options) {
        words.push_back(name);
        if (!value.empty()) {
            words.push_back(value);
        }
    }
    return words;
}

// The first list is taken by value, so a caller can extend the same base several times, as the bad
// option test does with its repack command.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The ways an image reaches repack: the file itself, a pipe, and each compressed file the
// machine can make. make turns the image at path into the source's path ("-" reads stdin).
struct Source {
    std::string name;
    std::string tool;  // the compressor, empty for none
    bool stream = false;
};

// The order matters: the damaged image test takes the first three by index as the file, the pipe
// and gzip.
const std::vector<Source> SOURCES = {
    {"file", "", false}, {"pipe", "", true},     {"gzip", "gzip", true},
    {"xz", "xz", true},  {"zstd", "zstd", true},
};

// Runs tolvane with the image from the source: the file, `cat image |`, or a compressed copy.
RunResult run_from(const Source& source, const std::string& image, const std::string& words,
                   const std::string& dir) {
    // The image option goes after the caller's words in all three forms. The words may hold a
    // redirection, because the shell accepts one in the middle of a command.
    if (source.name == "file") {
        return run_shell("$TOLVANE " + words + " --update_image " + image, dir);
    }
    // The status of a pipeline is that of its last command, so the caller sees the tool's status
    // and not cat's.
    if (source.name == "pipe") {
        return run_shell("cat " + image + " | $TOLVANE " + words + " --update_image -", dir);
    }
    // The compressed copy is made anew beside the image on each call, so it follows an image that
    // was rewritten under the same name. If the compressor fails, && keeps the tool from running
    // and the caller gets the compressor's status.
    const std::string packed = image + "." + source.name;
    const std::string make = source.tool + " -c " + image + " > " + packed + " && ";
    return run_shell(make + "$TOLVANE " + words + " --update_image " + packed, dir);
}

// The words are joined without quoting, so none may hold a space or a character special to the
// shell. No words give empty text.
std::string shell_words(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

TEST(Repack, WritesWhatUnpackThenPackWriteFromEverySource) {
    SKIP_UNLESS_POSIX_TOOL();
    SkippedCases skipped;
    for (const ImageCase& image : image_cases()) {
        Scratch scratch;
        const std::string loader = scratch.write("loader.bin", image.loader);
        const std::string os_image = scratch.write("os.img", image.os_image);
        const std::string original = scratch.path("u.img");
        const RunResult packed =
            run_tool(joined(joined({"pack"}, image.pack_args),
                            {"--loader", loader, "--os_image", os_image, "--output", original}));
        ASSERT_EQ(packed.status, 0) << image.name << ": " << packed.out;
        std::filesystem::create_directory(scratch.path("pieces"));
        ASSERT_EQ(
            run_tool({"unpack", "--update_image", original, "--output", scratch.path("pieces")})
                .status,
            0);
        const RunResult args = run_tool({"info", "--update_image", original, "--pack_args"});
        ASSERT_EQ(args.status, 0) << args.out;
        for (const Change& change : changes()) {
            auto options = options_of(lines_of(args.out));
            change.apply(options);
            const std::string expected_path = scratch.path("p-" + change.name + ".img");
            const RunResult by_pack =
                run_tool(joined(joined({"pack"}, words_of(options)),
                                {"--loader", scratch.path("pieces/boot.bin"), "--os_image",
                                 scratch.path("pieces/firmware.img"), "--output", expected_path}));
            // Every change from the file, the strongest ones from every source.
            const bool from_every_source =
                change.name == "none" || change.name == "all" || change.name == "chip_flax";
            for (const Source& source : SOURCES) {
                if (source.name != "file" && !from_every_source) {
                    continue;
                }
                const std::string what = image.name + ", " + change.name + ", " + source.name;
                if (!source.tool.empty() && !has_command(source.tool)) {
                    skipped.note(what, "no " + source.tool);
                    continue;
                }
                const std::string out = scratch.path("r-" + change.name + "-" + source.name);
                const RunResult by_repack =
                    run_from(source, original,
                             "repack --output " + out + " " + shell_words(change.repack_args),
                             scratch.dir().string());
                const auto flax = [](const std::map<std::string, std::string>& o) {
                    const std::string chip = o.at("--chip");
                    return chip == "QVFLAX" || chip == "qvflax" || chip == "QV947T";
                };
                const bool was_flax = flax(options_of(lines_of(args.out)));
                const bool is_flax = flax(options);
                const bool changes_class = was_flax != is_flax;
                if (source.name == "pipe" && changes_class) {
                    // A pipe cannot be read twice, and the new version is read before the head.
                    EXPECT_EQ(by_repack.status, 1) << what;
                    EXPECT_NE(last_line(by_repack.out).find("of the other class"),
                              std::string::npos)
                        << what << ": " << by_repack.out;
                    continue;
                }
                ASSERT_EQ(by_repack.status, by_pack.status)
                    << what << "\nrepack: " << by_repack.out << "\npack: " << by_pack.out;
                if (by_pack.status != 0) {
                    // The same refusal; each names the OS image where it found it.
                    const auto refusal = [](const std::string& out) {
                        const std::string line = last_line(out);
                        return line.substr(0, line.find("; "));
                    };
                    EXPECT_EQ(refusal(by_repack.out), refusal(by_pack.out)) << what;
                    EXPECT_FALSE(std::filesystem::exists(out)) << what;
                    continue;
                }
                EXPECT_EQ(read_file(out), read_file(expected_path)) << what;
            }
        }
    }
    END_WITH_SKIPPED_CASES(skipped);
}

// On a file system that shares extents, the image's whole blocks are shared with the input
// rather than written, and digested from the input's pages: the trailer must still be the MD5
// of the new file's bytes before it, and the file what pack writes, beside the input and in
// its place.
TEST(Repack, OntoSharedExtentsTheTrailerIsTheDigestOfTheNewFile) {
    SKIP_UNLESS_POSIX_TOOL();
    const std::vector<std::string> time = {"--release_time", "2031-01-02T03:04:05"};
    SkippedCases skipped;
    for (const auto kind : {SharingDisk::Kind::btrfs, SharingDisk::Kind::xfs}) {
        Scratch scratch;
        SharingDisk disk(scratch, kind);
        const std::string type = kind == SharingDisk::Kind::btrfs ? "btrfs" : "xfs";
        if (!disk.mounted()) {
            skipped.note(type, disk.reason());
            continue;
        }
        const std::string loader = scratch.write("loader.bin", pattern(5000, 3));
        const std::string os_image = scratch.write("os.img", android_package(3 << 20, 0x01020304));
        const std::string input = disk.path() + "/u.img";
        const std::string expected = scratch.path("expected.img");
        // The input as it is, and what repack must make of it.
        for (const auto& [path, release_time] :
             {std::pair{input, "2024-05-06T07:08:09"}, std::pair{expected, time[1].c_str()}}) {
            const RunResult packed =
                run_tool({"pack", "--chip", "QV86", "--loader", loader, "--os_image", os_image,
                          "--release_time", release_time, "--output", path});
            ASSERT_EQ(packed.status, 0) << packed.out;
        }
        for (const std::string& output : {disk.path() + "/new.img", input}) {
            const std::string what = type + (output == input ? ", in place" : ", beside");
            const RunResult repacked =
                run_tool(joined({"repack", "--update_image", input, "--output", output}, time));
            ASSERT_EQ(repacked.status, 0) << what << ": " << repacked.out;
            const Bytes image = read_file(output);
            EXPECT_EQ(image, read_file(expected)) << what;
            ASSERT_GT(image.size(), TRAILER_SIZE);
            EXPECT_EQ(text_of(Bytes(image.end() - TRAILER_SIZE, image.end())),
                      md5sum_of(Bytes(image.begin(), image.end() - TRAILER_SIZE)))
                << what;
            if (output != input) {
                // The path under test: the new file's whole blocks are the input's.
                auto in = File::open_read(input);
                auto out = File::open_read(output);
                ASSERT_TRUE(in && out);
                auto shared = holds_shared_blocks(*in, 4096, *out, 4096, 3 << 20);
                ASSERT_TRUE(shared);
                EXPECT_TRUE(*shared) << what << ": no blocks were shared";
            }
        }
    }
    END_WITH_SKIPPED_CASES(skipped);
}

// A sound image as pack writes it: loader at 102 (100 bytes), OS image at 202 (300 bytes).
Bytes packed_image(const Scratch& scratch) {
    // The whole image is 534 bytes: a head of 102, the loader's 100, the OS image's 300 and a
    // trailer of 32. The tests below cut it at these bounds, so a new size here means new numbers
    // there.
    const std::string loader = scratch.write("in-loader.bin", pattern(100, 2));
    const std::string os_image = scratch.write("in-os.img", android_package(300, 0x00020003));
    const std::string image = scratch.path("in.img");
    const RunResult packed =
        run_tool({"pack", "--chip", "QV86", "--loader", loader, "--os_image", os_image,
                  "--release_time", "2024-01-02T03:04:05", "--output", image});
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and the function goes on.
    EXPECT_EQ(packed.status, 0) << packed.out;
    const Bytes bytes = read_file(image);
    // Callers get only the bytes and write them under a name of their own. The two inputs stay in
    // the scratch directory.
    std::filesystem::remove(image);
    return bytes;
}

// Works on its own copy, so the sound image stays whole for the next case.
Bytes changed(Bytes image, const std::function<void(Bytes&)>& change) {
    change(image);
    return image;
}

struct Damaged {
    std::string name;
    Bytes image;
};

std::vector<Damaged> damaged_images(const Bytes& sound) {
    const auto set = [](std::size_t offset, std::uint8_t value) {
        // Captures by copy, because the lambda is called after set has returned and its parameters
        // are gone.
        return [=](Bytes& b) { b[offset] = value; };
    };
    // Offsets within the reserved area count from its start, so this is added to reach a place in
    // the image.
    const std::size_t reserved = head_offset::RESERVED_AREA;
    // Each case starts from the sound image and spoils one thing. The offsets miss by a single
    // byte, 103 for 102 and 203 for 202. The cut at 300 falls inside the OS image, leaving 98 of
    // its 300 bytes, and the last cut takes one byte off the trailer.
    return {
        {"empty", {}},
        {"short head", Bytes(sound.begin(), sound.begin() + 60)},
        {"wrong tag", changed(sound, set(head_offset::TAG + 1, 'X'))},
        {"head size", changed(sound, set(head_offset::HEAD_SIZE, 100))},
        {"reserved word", changed(sound, set(head_offset::RESERVED_WORD, 1))},
        {"month 13", changed(sound, set(head_offset::RELEASE_TIME + 2, 13))},
        {"unknown chip", changed(sound, set(head_offset::CHIP + 3, 0x7f))},
        {"loader offset", changed(sound, set(head_offset::LOADER_OFFSET, 103))},
        {"os image offset", changed(sound, set(head_offset::OS_IMAGE_OFFSET, 203))},
        {"os type 2", changed(sound, set(reserved + reserved_offset::OS_TYPE, 2))},
        {"reserved bytes", changed(sound, set(reserved + reserved_offset::RESERVED_BYTES, 1))},
        {"version", changed(sound, set(head_offset::VERSION, 0x55))},
        {"uppercase trailer", changed(sound, [](Bytes& b) { b[b.size() - 1] = 'A'; })},
        {"long trailer", changed(sound, [](Bytes& b) { b.insert(b.end(), 128, '0'); })},
        {"cut in the OS image", Bytes(sound.begin(), sound.begin() + 300)},
        {"cut in the trailer", Bytes(sound.begin(), sound.end() - 1)},
    };
}

TEST(Repack, RefusesWhatPackArgsRefusesWithItsLine) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    const Bytes sound = packed_image(scratch);
    for (const Damaged& damaged : damaged_images(sound)) {
        const std::string image = scratch.write("damaged.img", damaged.image);
        const std::string out = scratch.path("out.img");
        // The reference comes from info reading the same source, so a message that depends on how
        // the image arrives is compared with its own kind.
        for (const Source& source : {SOURCES[0], SOURCES[1], SOURCES[2]}) {
            if (!source.tool.empty() && !has_command(source.tool)) {
                continue;
            }
            const std::string what = damaged.name + ", " + source.name;
            const RunResult args =
                run_from(source, image, "info --pack_args", scratch.dir().string());
            const RunResult repacked =
                run_from(source, image, "repack --output " + out, scratch.dir().string());
            // info must refuse first. If it took the image, its last line would be no refusal to
            // compare with.
            ASSERT_EQ(args.status, 1) << what << ": " << args.out;
            EXPECT_EQ(repacked.status, 1) << what << ": " << repacked.out;
            EXPECT_EQ(last_line(repacked.out), last_line(args.out)) << what;
            // One output name serves all cases, so a file left by any of them would show here at
            // once.
            EXPECT_FALSE(std::filesystem::exists(out)) << what;
        }
    }
    // A missing file and a directory, as info names them.
    for (const std::string& path : {scratch.path("missing.img"), scratch.dir().string()}) {
        const RunResult args = run_tool({"info", "--update_image", path, "--pack_args"});
        const RunResult repacked =
            run_tool({"repack", "--update_image", path, "--output", scratch.path("out.img")});
        EXPECT_EQ(repacked.status, 1) << path;
        EXPECT_EQ(last_line(repacked.out), last_line(args.out)) << path;
    }
}

// An image whose MD5 digest does not match its trailer (a byte of its OS image flipped, or of
// its loader) is refused with one line and status 1 from every source, with or without
// changes, and nothing is written; --accept_mismatch reseals it as it is. A sound image is
// repacked as before.
TEST(Repack, ADamagedImageIsRefusedUnlessResealedOnPurpose) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    const std::string dir = scratch.dir().string();
    scratch.write("loader.bin", pattern(3000, 3));
    scratch.write("os.img", android_package(200000, 1));
    ASSERT_EQ(run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img",
                        "--release_time", "2024-05-06T07:08:09", "--output", "good.img"},
                       dir)
                  .status,
              0);
    const Bytes good = read_file(scratch.path("good.img"));
    SkippedCases skipped;
    for (const std::size_t flipped : {std::size_t{500}, std::size_t{150000}}) {
        Bytes damaged = good;
        damaged[flipped] ^= 0x20;
        scratch.write("damaged.img", damaged);
        for (const Source& source : SOURCES) {
            if (!source.tool.empty() && !has_command(source.tool)) {
                skipped.note(source.name, source.tool + " is not installed");
                continue;
            }
            const std::string in = source.name == "pipe" ? "-"
                                   : source.tool.empty() ? "damaged.img"
                                                         : "damaged.img." + source.name;
            for (const std::vector<std::string>& change :
                 {std::vector<std::string>{}, {"--release_time", "2030-01-01T00:00:00"}}) {
                const std::string what = source.name + ", byte " + std::to_string(flipped) +
                                         (change.empty() ? ", no change" : ", a new time");
                scratch.write("out.img", bytes_of("an old image"));
                const std::string words =
                    shell_words(joined({"repack", "--output", "out.img"}, change));
                const RunResult refused = run_from(source, "damaged.img", words, dir);
                EXPECT_EQ(refused.status, 1) << what << ": " << refused.out;
                EXPECT_EQ(last_line(refused.out),
                          in + ": the MD5 digest does not match the trailer; --accept_mismatch "
                               "reseals it as it is")
                    << what;
                EXPECT_EQ(read_file(scratch.path("out.img")), bytes_of("an old image")) << what;
                EXPECT_EQ(scratch.entries().size(),
                          source.tool.empty() ? 5u : 6u)  // nothing left behind
                    << what;
                const RunResult resealed =
                    run_from(source, "damaged.img", words + " --accept_mismatch", dir);
                EXPECT_EQ(resealed.status, 0) << what << ": " << resealed.out;
                const RunResult verified = run_tool({"verify", "out.img"}, dir);
                EXPECT_EQ(verified.status, 0) << what << ": " << verified.out;
                std::filesystem::remove(scratch.path("damaged.img." + source.name));
            }
        }
    }
    scratch.write("out.img", bytes_of("an old image"));
    const RunResult sound =
        run_tool({"repack", "--update_image", "good.img", "--output", "out.img"}, dir);
    EXPECT_EQ(sound.status, 0) << sound.out;
    EXPECT_EQ(read_file(scratch.path("out.img")), good);
    END_WITH_SKIPPED_CASES(skipped);
}

// The check reads a file at its own pace, beside the copy: an input damaged while repack copies
// it (strace holds the copy for three seconds; the test flips a byte of the OS image meanwhile)
// is judged by the bytes the new image holds, and refused, never resealed.
TEST(Repack, AnInputDamagedWhileItIsCopiedIsNotResealed) {
    SKIP_UNLESS_POSIX_TOOL();
    if (!TOLVANE_LINUX_CALLS || !has_command("strace")) {
        GTEST_SKIP() << "needs strace and the kernel copy (copy_file_range) to hold the copy";
    }
    Scratch scratch;
    const std::string dir = scratch.dir().string();
    scratch.write("loader.bin", pattern(3000, 3));
    scratch.write("os.img", android_package(200000, 1));
    ASSERT_EQ(run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img",
                        "--output", "u.img"},
                       dir)
                  .status,
              0);
    const char* given = std::getenv("ASAN_OPTIONS");
    RunningTool tool(
        {"repack", "--update_image", "u.img", "--output", "r.img"}, dir,
        {"env",
         "ASAN_OPTIONS=" +
             std::string(given != nullptr && *given != '\0' ? given + std::string(":") : "") +
             "detect_leaks=0",
         "strace", "-f", "-qq", "-o", "/dev/null", "-e",
         "inject=copy_file_range:delay_enter=3000000:when=1"});
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(tool.printed("writing u.img..."));
    // The check of the image's digest has read it by now, as a rule: it is then of the bytes
    // before the damage. A machine so loaded that it reads later sees the damage itself; the
    // image is refused either way.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Bytes damaged = read_file(scratch.path("u.img"));
    damaged[150000] ^= 0x10;
    {
        std::FILE* file = std::fopen(scratch.path("u.img").c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fseek(file, 150000, SEEK_SET), 0);
        ASSERT_EQ(std::fputc(damaged[150000], file), damaged[150000]);
        ASSERT_EQ(std::fclose(file), 0);
    }
    const RunResult result = tool.wait();
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(last_line(result.out),
              "u.img: the MD5 digest does not match the trailer; --accept_mismatch reseals it as "
              "it is");
    EXPECT_FALSE(std::filesystem::exists(scratch.path("r.img")));
}

// extract reads the whole image only for the trailer of a stream: a damaged image is refused
// then, unless --accept_mismatch lets it through. From a file only the piece is read, and the
// piece is written as it stands.
TEST(Extract, TheTrailerOfADamagedStreamIsRefusedUnlessAccepted) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    const std::string dir = scratch.dir().string();
    scratch.write("loader.bin", pattern(3000, 3));
    scratch.write("os.img", android_package(100000, 1));
    ASSERT_EQ(run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img",
                        "--output", "good.img"},
                       dir)
                  .status,
              0);
    Bytes damaged = read_file(scratch.path("good.img"));
    damaged[4000] ^= 1;
    scratch.write("damaged.img", damaged);
    const Bytes trailer(damaged.end() - 32, damaged.end());
    const RunResult refused = run_shell(
        "cat damaged.img | $TOLVANE extract --update_image - --piece trailer --output t.bin", dir);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(last_line(refused.out),
              "-: the MD5 digest does not match the trailer; --accept_mismatch extracts from it "
              "all the same");
    EXPECT_FALSE(std::filesystem::exists(scratch.path("t.bin")));
    const RunResult accepted = run_shell(
        "cat damaged.img | $TOLVANE extract --update_image - --piece trailer --output t.bin "
        "--accept_mismatch",
        dir);
    EXPECT_EQ(accepted.status, 0) << accepted.out;
    EXPECT_EQ(read_file(scratch.path("t.bin")), trailer);
    const RunResult sound = run_shell(
        "cat good.img | $TOLVANE extract --update_image - --piece trailer --output t2.bin", dir);
    EXPECT_EQ(sound.status, 0) << sound.out;
    const RunResult from_file = run_tool(
        {"extract", "--update_image", "damaged.img", "--piece", "os_image", "--output", "os.out"},
        dir);
    EXPECT_EQ(from_file.status, 0) << from_file.out;
}

TEST(Repack, RefusesBadOptionsAsPackDoes) {
    Scratch scratch;
    const std::string image = scratch.write("u.img", packed_image(scratch));
    const std::vector<std::string> repack = {"repack", "--update_image", image, "--output",
                                             scratch.path("out.img")};
    const RunResult chip = run_tool(joined(repack, {"--chip", "QV1"}));
    EXPECT_EQ(chip.status, 1);
    EXPECT_EQ(last_line(chip.out), "invalid chip ['QV1']");
    const RunResult time = run_tool(joined(repack, {"--release_time", "2024-13-01T00:00:00"}));
    EXPECT_EQ(time.status, 2);
    EXPECT_NE(time.err.find("argument --release_time: invalid time"), std::string::npos)
        << time.err;
    const RunResult both = run_tool(joined(repack, {"--android_os", "--non_android_os"}));
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("not allowed with"), std::string::npos) << both.err;
    // The Android package holds no flax sector: pack's refusal.
    const RunResult flax = run_tool(joined(repack, {"--chip", "QVFLAX"}));
    EXPECT_EQ(flax.status, 1);
    EXPECT_EQ(
        last_line(flax.out),
        "QVFLAX expects the tag QVflaxFW at offsets 504-511 of the OS image; the OS image in " +
            image + " is an Android package (tag QVAF at offset 0)");
    EXPECT_FALSE(std::filesystem::exists(scratch.path("out.img")));
}

// In place, repack is stopped at every moment from its start to its end, by SIGKILL (nothing
// cleans up) and by SIGINT: the image is always the old one or the new one, never a mix, and
// an interrupt leaves no temporary file.
TEST(Repack, InPlaceLeavesTheOldImageOrTheNewOneWhenStoppedAtAnyMoment) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    const std::string loader = scratch.write("loader.bin", pattern(4096, 2));
    const std::string os_image = scratch.path("os.img");
    write_file(os_image, android_package(4096, 0x00010002));
    // Growing the file to 48 MiB gives the copy enough work for some of the delays to end while it
    // is still running.
    std::filesystem::resize_file(os_image, 48 * 1024 * 1024);
    // The image has a directory of its own, so that everything else found in it is something a run
    // left behind. The inputs and the old copy stay outside, where the clearing in the loop cannot
    // reach them.
    const std::string work = scratch.path("work");
    std::filesystem::create_directory(work);
    const std::string image = work + "/u.img";
    ASSERT_EQ(run_tool({"pack", "--chip", "QV86", "--loader", loader, "--os_image", os_image,
                        "--release_time", "2024-01-02T03:04:05", "--output", image})
                  .status,
              0);
    // The images are compared by their digests, and restored by a copy: 48 MiB through a
    // byte iterator is slow under the sanitizers.
    const auto digest_of = [](const std::string& path) { return output_of("md5sum < " + path); };
    const std::string old_copy = scratch.path("old.img");
    std::filesystem::copy_file(image, old_copy);
    const std::string old_digest = digest_of(image);
    const std::vector<std::string> in_place = {
        "repack",         "--update_image",     image, "--output", image,
        "--release_time", "2030-01-01T00:00:00"};
    // A run left to finish gives the digest of the new image. The release time is given, so later
    // runs that finish must arrive at the same bytes.
    ASSERT_EQ(run_tool(in_place).status, 0);
    const std::string new_digest = digest_of(image);
    // With equal digests every moment would count as both old and new, and the test could not tell
    // them apart.
    ASSERT_NE(old_digest, new_digest);
    // Only the old image has to be seen at least once. The count of new ones goes into the
    // message, since a slow machine may need longer than the longest delay to finish.
    int saw_old = 0;
    int saw_new = 0;
    for (int signal_number : {SIGKILL, SIGINT}) {
        // Delays of 0 to 120 ms in steps of 10 make 13 moments for each signal, 26 runs in all.
        for (int delay_ms = 0; delay_ms <= 120; delay_ms += 10) {
            // What a killed run may have left (where no unnamed file could be made) goes first.
            for (const std::string& entry : Scratch::entries_of(work)) {
                std::filesystem::remove(work + "/" + entry);
            }
            // copy_file throws when the target exists, so the directory must have been emptied
            // first.
            std::filesystem::copy_file(old_copy, image);
            RunningTool running(in_place, work);
            ASSERT_TRUE(running.started());
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            running.signal(signal_number);
            // The digest is taken only after the process has ended, or the image could still be
            // replaced while it is being read.
            running.wait();
            const std::string now = digest_of(image);
            const bool is_old = now == old_digest;
            const bool is_new = now == new_digest;
            EXPECT_TRUE(is_old || is_new)
                << "signal " << signal_number << " after " << delay_ms << " ms: md5 " << now;
            saw_old += is_old;
            saw_new += is_new;
            // SIGKILL cannot be caught, so a killed run gets no chance to tidy up and its
            // directory is not checked. The next round clears it.
            if (signal_number == SIGINT) {
                EXPECT_EQ(Scratch::entries_of(work), std::vector<std::string>{"u.img"})
                    << "after " << delay_ms << " ms";
            }
        }
    }
    // The moments must include some before the end, or the test proved nothing.
    EXPECT_GT(saw_old, 0) << saw_new << " moments found the new image";
}

TEST(Extract, EachPieceIsUnpacksFileFromEverySource) {
    SKIP_UNLESS_POSIX_TOOL();
    SkippedCases skipped;
    Scratch scratch;
    const std::string image = scratch.write("u.img", packed_image(scratch));
    std::filesystem::create_directory(scratch.path("pieces"));
    ASSERT_EQ(
        run_tool({"unpack", "--update_image", image, "--output", scratch.path("pieces")}).status,
        0);
    // The name extract takes for each piece, and the file unpack writes for it.
    const std::pair<std::string, std::string> pieces[] = {
        {"loader", "boot.bin"}, {"os_image", "firmware.img"}, {"trailer", "md5.bin"}};
    for (const Source& source : SOURCES) {
        if (!source.tool.empty() && !has_command(source.tool)) {
            skipped.note(source.name, "no " + source.tool);
            continue;
        }
        for (const auto& [piece, file] : pieces) {
            const std::string what = piece + ", " + source.name;
            const Bytes wanted = read_file(scratch.path("pieces/" + file));
            const std::string out = scratch.path("x-" + piece);
            const RunResult to_file =
                run_from(source, image, "extract --piece " + piece + " --output " + out,
                         scratch.dir().string());
            ASSERT_EQ(to_file.status, 0) << what << ": " << to_file.out;
            EXPECT_EQ(read_file(out), wanted) << what;
            // The redirection takes only standard output, so any message mixed into the piece
            // would spoil the comparison. The closing line is therefore looked for on standard
            // error.
            const RunResult to_stdout = run_from(
                source, image, "extract --piece " + piece + " --output - > " + out + ".out",
                scratch.dir().string());
            ASSERT_EQ(to_stdout.status, 0) << what << ": " << to_stdout.err;
            EXPECT_EQ(read_file(out + ".out"), wanted) << what;
            EXPECT_EQ(last_line(to_stdout.err), "extracting - ok.") << what;
        }
    }
    END_WITH_SKIPPED_CASES(skipped);
}

// Before writing, extract judges an image as unpack does: the same line, and no file.
TEST(Extract, RefusesWhatUnpackRefusesWithItsLine) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    const Bytes sound = packed_image(scratch);
    std::filesystem::create_directory(scratch.path("pieces"));
    for (const Damaged& damaged : damaged_images(sound)) {
        const std::string image = scratch.write("damaged.img", damaged.image);
        const RunResult unpacked =
            run_tool({"unpack", "--update_image", image, "--output", scratch.path("pieces")});
        if (unpacked.status == 0) {
            continue;  // pack would not write it, but unpack takes it apart
        }
        for (const std::string piece : {"loader", "os_image", "trailer"}) {
            const std::string out = scratch.path("piece");
            const RunResult extracted =
                run_tool({"extract", "--update_image", image, "--piece", piece, "--output", out});
            EXPECT_EQ(extracted.status, 1) << damaged.name << ", " << piece;
            EXPECT_EQ(last_line(extracted.out), last_line(unpacked.out))
                << damaged.name << ", " << piece;
            EXPECT_FALSE(std::filesystem::exists(out)) << damaged.name << ", " << piece;
        }
    }
    const std::string image = scratch.write("u.img", sound);
    const RunResult itself =
        run_tool({"extract", "--update_image", image, "--piece", "loader", "--output", image});
    EXPECT_EQ(itself.status, 1);
    EXPECT_EQ(last_line(itself.out),
              "refusing to write " + image + ": it is the update image " + image);
    EXPECT_EQ(read_file(image), sound);
    const RunResult piece =
        run_tool({"extract", "--update_image", image, "--piece", "kernel", "--output", "x"});
    EXPECT_EQ(piece.status, 2);
    EXPECT_NE(piece.err.find("argument --piece: invalid choice: 'kernel' (choose from 'loader', "
                             "'os_image', 'trailer')"),
              std::string::npos);
}

// A piece or an image for standard output is not written to a terminal unless --force says so.
TEST(Extract, RefusesATerminalAsStandardOutputUnlessForced) {
    SKIP_UNLESS_POSIX_TOOL();
    SKIP_IF_MISSING(missing_pseudo_terminal());
    Scratch scratch;
    const std::string image = scratch.write("u.img", packed_image(scratch));
    const std::string dir = scratch.dir().string();
    const struct {
        std::string words;
        std::string refusal;
    } cases[] = {
        {"extract --update_image " + image + " --piece trailer --output -",
         "refusing to write a piece of an update image to a terminal: redirect standard output, "
         "or give --force"},
        {"repack --update_image " + image + " --output -",
         "refusing to write an update image to a terminal: redirect standard output, or give "
         "--force"},
    };
    const Bytes bytes = read_file(image);
    // The trailer's 32 hex digits serve as the mark that image bytes reached the terminal. Being
    // plain text, they pass through it unchanged, where a newline byte in the binary parts would
    // not.
    const std::string trailer = text_of(Bytes(bytes.end() - 32, bytes.end()));
    for (const auto& c : cases) {
        // script runs the command on a pseudo-terminal, and -e hands back the command's own
        // status. The double quotes let the outer shell put in the tool's path. What the terminal
        // showed is script's output, kept in shown.txt.
        const RunResult refused =
            run_shell("script -qefc \"$TOLVANE " + c.words + "\" /dev/null > shown.txt", dir);
        EXPECT_EQ(refused.status, 1) << c.words;
        const std::string shown = text_of(read_file(scratch.path("shown.txt")));
        EXPECT_NE(shown.find(c.refusal), std::string::npos) << shown;
        EXPECT_EQ(shown.find(trailer), std::string::npos) << c.words;
        const RunResult forced = run_shell(
            "script -qefc \"$TOLVANE " + c.words + " --force\" /dev/null > shown.txt", dir);
        EXPECT_EQ(forced.status, 0) << c.words;
        // The same trailer is right for repack as well, because without changes it writes the
        // image it read.
        EXPECT_NE(text_of(read_file(scratch.path("shown.txt"))).find(trailer), std::string::npos)
            << c.words;
    }
}

// Standard output appended onto the image being read (`>> u.img`) is refused before a byte is
// written, as pack refuses it onto an input: the image stays as it was.
TEST(Extract, StandardOutputRedirectedOntoTheImageIsRefused) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    const std::string image = scratch.write("u.img", packed_image(scratch));
    const Bytes bytes = read_file(image);
    // Appending is needed for this test: with a single > the shell would empty the image before
    // the tool started, and there would be nothing left to protect.
    for (const std::string words : {"extract --update_image u.img --piece os_image --output -",
                                    "repack --update_image u.img --output -"}) {
        const RunResult refused =
            run_shell("$TOLVANE " + words + " >> u.img", scratch.dir().string());
        EXPECT_EQ(refused.status, 1) << words;
        EXPECT_NE(
            (refused.out + refused.err).find("refusing to write -: it is the update image u.img"),
            std::string::npos)
            << words << "\n"
            << refused.out << refused.err;
        EXPECT_EQ(read_file(image), bytes) << words;
    }
}

// From a stream extract reads only as far as the piece ends: a writer that sends the image up
// to the end of the loader and then stays open does not hold it up.
TEST(Extract, FromAPipeStopsReadingAfterThePiece) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    const Bytes sound = packed_image(scratch);
    const std::string start = scratch.write("start.img", Bytes(sound.begin(), sound.begin() + 202));
    const std::string upto_os = scratch.write("os.img", Bytes(sound.begin(), sound.end() - 32));
    for (const auto& [piece, part, size] :
         {std::tuple{"loader", start, 100}, std::tuple{"os_image", upto_os, 300}}) {
        const RunResult extracted = run_shell(
            timeout_adopting_the_writer + " $TOLVANE extract --update_image <(cat " + part +
                "; sleep 60) --piece " + piece + " --output - | wc -c; echo ${PIPESTATUS[0]}",
            scratch.dir().string());
        EXPECT_EQ(extracted.out, std::to_string(size) + "\n0\n") << piece << ": " << extracted.err;
    }
}

// A stream that ends inside the piece: extract fails with the line unpack gives for that
// size, whether the cut is in the loader or in the OS image, plain or compressed, and the old
// output stays as it was.
TEST(Extract, AStreamThatEndsInsideThePieceFailsAndKeepsTheOldOutput) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    const Bytes image = packed_image(scratch);  // loader at 102 (100 bytes), OS image at 202
    scratch.write("u.img", image);
    const std::string dir = scratch.dir().string();
    const std::string kept = scratch.write("piece.bin", bytes_of("the piece from before"));
    const bool gzip = has_command("gzip");
    for (const auto& [piece, cut] : {std::pair{"loader", 150}, std::pair{"loader", 103},
                                     std::pair{"os_image", 203}, std::pair{"os_image", 400}}) {
        std::vector<std::string> sources = {"head -c " + std::to_string(cut) + " u.img"};
        if (gzip) {
            sources.push_back("head -c " + std::to_string(cut) + " u.img | gzip");
        }
        for (const std::string& source : sources) {
            const std::string what = std::string(piece) + ", " + source;
            const RunResult result =
                run_shell(source + " | $TOLVANE extract --update_image - --piece " + piece +
                              " --output piece.bin",
                          dir);
            EXPECT_EQ(result.status, 1) << what << "\n" << result.out;
            EXPECT_EQ(last_line(result.out), "size in invalid") << what << "\n" << result.out;
            EXPECT_EQ(read_file(kept), bytes_of("the piece from before")) << what;
        }
    }
    EXPECT_EQ(scratch.entries(),
              (std::vector<std::string>{"in-loader.bin", "in-os.img", "piece.bin", "u.img"}));
}

// The same from a compressed stream whose writer stays open after the last compressed byte:
// every decoder hands over what it decoded before it waits for more, and extract ends without
// waiting for the writer, with the whole piece (an OS image larger than a reader's buffer).
TEST(Extract, FromACompressedPipeWhoseWriterStaysOpenGivesThePieceAndEnds) {
    SKIP_UNLESS_POSIX_TOOL();
    SkippedCases skipped;
    Scratch scratch;
    const std::string loader = scratch.write("loader.bin", pattern(3000, 2));
    Bytes os_image = android_package(900 * 1024 + 5, 0x00020003);
    const Bytes filler = noise(os_image.size() - 200, 0x9E3779B97F4A7C15ull);
    std::copy(filler.begin(), filler.end(), os_image.begin() + 200);
    scratch.write("os.img", os_image);
    const std::string dir = scratch.dir().string();
    ASSERT_EQ(run_tool({"pack", "--chip", "QV86", "--loader", loader, "--os_image", "os.img",
                        "--output", "u.img"},
                       dir)
                  .status,
              0);
    const std::pair<std::string, std::string> formats[] = {
        {"gzip", "gzip"},   {"xz", "xz"},   {"xz -T0 --block-size=300000", "xz"}, {"zstd", "zstd"},
        {"bzip2", "bzip2"}, {"lz4", "lz4"}, {"xz --format=lzma", "xz"},
    };
    for (const auto& [compressor, tool] : formats) {
        if (!has_command(tool)) {
            skipped.note(compressor, "no " + tool);
            continue;
        }
        ASSERT_EQ(run_shell(compressor + " -c < u.img > u.c", dir).status, 0) << compressor;
        for (const auto& [piece, size] :
             {std::pair{"loader", std::size_t{3000}}, std::pair{"os_image", os_image.size()}}) {
            const RunResult extracted = run_shell(
                timeout_adopting_the_writer + " $TOLVANE extract --update_image - --piece " +
                    std::string(piece) +
                    " --output - < <(cat u.c; exec sleep 60) | wc -c; echo ${PIPESTATUS[0]}",
                dir);
            EXPECT_EQ(extracted.out, std::to_string(size) + "\n0\n")
                << compressor << ", " << piece << ": " << extracted.err;
        }
    }
    END_WITH_SKIPPED_CASES(skipped);
}

}  // namespace
}  // namespace tolvane::test
