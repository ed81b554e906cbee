// SPDX-License-Identifier: MIT
// Images handed over as streams and compressed: every way gives the report and the pieces of
// the plain file, every damaged stream fails and leaves the output directory as it was, and
// pack writes the same image to standard output as to a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/host.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

using nlohmann::json;

// Ends in "--output " so that each test appends its own target, with a redirection or a pipe if it
// needs one. The shell expands $TOLVANE, and the file names are relative, so it has to run in the
// scratch directory. The fixed release time makes separate runs comparable byte for byte.
const std::string PACK_TO =
    "$TOLVANE pack --chip QV86 --loader loader.bin --os_image os.img "
    "--release_time 2026-12-18T09:05:59 --output ";

// A packed image with pieces large enough to cross the readers' buffers (128 and 256 KiB).
void pack_image(const Scratch& scratch) {
    // Leaves loader.bin, os.img and update.img in the scratch directory. The tests use them by
    // these names, both as input for packing again and as the expected content of unpacked pieces.
    scratch.write("loader.bin", pattern(3000, 2));
    Bytes os_image = android_package(136, 0x01020304);
    // 614407 bytes, more than two buffers of 256 KiB, so the OS image crosses a buffer boundary
    // more than once.
    const Bytes rest = noise(600 * 1024 + 7, 0x9E3779B97F4A7C15ull);
    os_image.insert(os_image.end(), rest.begin(), rest.end());
    scratch.write("os.img", os_image);
    const RunResult packed = run_shell(PACK_TO + "update.img", scratch.dir().string());
    // ASSERT macros need a function that returns void, and on failure they leave this function
    // only, not the test that called it.
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
}

// The name goes into the shell command unquoted, so it has to be a plain word. The shell ends with
// 0 only if it finds a command of that name.
bool has_command(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// What the pieces of the image are, as unpack wrote them into dir.
std::vector<Bytes> pieces_in(const std::string& dir) {
    // The order is fixed, so two results can be compared as whole vectors, piece by piece.
    return {read_file(dir + "/boot.bin"), read_file(dir + "/firmware.img"),
            read_file(dir + "/md5.bin")};
}

// The fields of a report that describe the image rather than the file or stream it came in.
json image_fields(json report) {
    // Works on its own copy of the report: the caller still needs compression and compressed_size
    // in the original. A field that is absent is passed over, but the report has to be a JSON
    // object, as erasing by name throws on other values.
    for (const char* field : {"file", "compression", "compressed_size"}) {
        report.erase(field);
    }
    return report;
}

// The parts are put together as before, tool, command, --update_image, image, after. For "standard
// input from a file" that gives "$TOLVANE info --json --update_image - < update.img".
struct Handover {
    std::string name;
    std::string prepare;  // run once before the tool
    std::string before;   // in front of the tool on its command line
    std::string image;    // the --update_image argument
    std::string after;    // behind the tool's arguments
    // Used twice: as the value the report has to show and as the name of the command that must be
    // installed for the case to run. A new format needs one word that fits both.
    std::string compression = "none";
    bool posix_only = false;  // needs POSIX paths for the stream (/dev/fd, named pipes)
};

// The Windows build carries the decoders of gzip, xz and zstd only (MinGW has no libbz2 or
// liblz4 built here): it names bzip2 and lz4 images as formats it does not read.
bool windows_build_lacks(const std::string& format_or_case) {
    // Searches for the word anywhere in the text, since one caller passes a bare format such as
    // "lz4" and the other the name of a case such as "corrupt lz4 data". A new bzip2 or lz4 case
    // among the damaged streams therefore has to carry the format in its name.
    return tool_is_windows() && (format_or_case.find("bzip2") != std::string::npos ||
                                 format_or_case.find("lz4") != std::string::npos);
}

const std::vector<Handover> HANDOVERS = {
    {"a regular file", "", "", "update.img", ""},
    {"standard input from a file", "", "", "-", "< update.img"},
    {"standard input from a pipe", "", "cat update.img | ", "-", ""},
    {"/dev/stdin", "", "cat update.img | ", "/dev/stdin", "", "none", true},
    {"a named pipe", "rm -f fifo && mkfifo fifo", "(timeout 20 cat update.img > fifo &); ", "fifo",
     "", "none", true},
    {"process substitution", "", "", "<(cat update.img)", "", "none", true},
    {"a gzip file", "gzip -c update.img > update.img.gz", "", "update.img.gz", "", "gzip"},
    {"an xz file", "xz -c update.img > update.img.xz", "", "update.img.xz", "", "xz"},
    {"a zstd file", "zstd -qc update.img > update.img.zst", "", "update.img.zst", "", "zstd"},
    {"a zstd stream", "", "zstd -qc update.img | ", "-", "", "zstd"},
    {"a gzip stream", "", "gzip -c update.img | ", "-", "", "gzip"},
    {"an xz stream", "", "xz -c update.img | ", "-", "", "xz"},
    {"a zstd image named .gz", "zstd -qc update.img > misnamed.gz", "", "misnamed.gz", "", "zstd"},
    {"a plain image named .zst", "cp update.img plain.zst", "", "plain.zst", ""},
    {"two concatenated gzip members",
     "{ head -c 1000 update.img | gzip -c; tail -c +1001 update.img | gzip -c; } > two.gz", "",
     "two.gz", "", "gzip"},
    {"two concatenated zstd frames",
     "{ head -c 300000 update.img | zstd -qc; tail -c +300001 update.img | zstd -qc; } "
     "> two.zst",
     "", "two.zst", "", "zstd"},
    {"two concatenated xz streams",
     "{ head -c 5 update.img | xz -c; tail -c +6 update.img | xz -c; } > two.xz", "", "two.xz", "",
     "xz"},
    {"xz streams with stream padding between and behind",
     "{ head -c 5 update.img | xz -c; printf '\\0\\0\\0\\0'; tail -c +6 update.img | xz -c; "
     "printf '\\0\\0\\0\\0\\0\\0\\0\\0'; } > padded.xz",
     "", "padded.xz", "", "xz"},
    {"a bzip2 file", "bzip2 -c update.img > update.img.bz2", "", "update.img.bz2", "", "bzip2",
     false},
    {"an lz4 file", "lz4 -q -c update.img > update.img.lz4", "", "update.img.lz4", "", "lz4",
     false},
    {"a legacy .lzma file", "lzma -c update.img > update.img.lzma", "", "update.img.lzma", "",
     "lzma"},
    {"a bzip2 stream", "", "bzip2 -c update.img | ", "-", "", "bzip2"},
    {"an lz4 stream", "", "lz4 -q -c update.img | ", "-", "", "lz4"},
    {"two concatenated bzip2 streams",
     "{ head -c 1000 update.img | bzip2 -c; tail -c +1001 update.img | bzip2 -c; } > two.bz2", "",
     "two.bz2", "", "bzip2"},
    {"two concatenated lz4 frames",
     "{ head -c 1000 update.img | lz4 -q -c; tail -c +1001 update.img | lz4 -q -c; } > two.lz4", "",
     "two.lz4", "", "lz4"},
    {"an xz file of many blocks", "xz -T4 --block-size=65536 -c update.img > blocks.xz", "",
     "blocks.xz", "", "xz"},
    {"an xz stream of many blocks", "", "xz -T4 --block-size=65536 -c update.img | ", "-", "",
     "xz"},
};

// Whether this machine and build can run the handover; notes or prints why not.
bool runs_here(const Handover& h, SkippedCases& skipped) {
    const bool names_a_descriptor = h.image.starts_with("/dev/") || h.image.starts_with("<(");
    if (names_a_descriptor && missing_descriptor_names()) {
        skipped.note(h.name, *missing_descriptor_names());
        return false;
    }
    if (h.posix_only && tool_is_windows()) {
        std::cout << "skipped for the Windows build: " << h.name << "\n";
        return false;
    }
    if (windows_build_lacks(h.compression)) {
        std::cout << "skipped, the Windows build reads no " << h.compression
                  << " images: " << h.name << "\n";
        return false;
    }
    if (h.compression != "none" && !has_command(h.compression)) {
        std::cout << "skipped, " << h.compression << " is not installed: " << h.name << "\n";
        return false;
    }
    return true;
}

// What lines say of a handover's image: the name it was given, or for a process substitution
// the /dev/fd name bash made, written IMAGE.
std::string image_name(const Handover& h) {
    return h.image.starts_with("<(") ? "IMAGE" : h.image;
}
std::string naming_the_image(const std::string& lines, const Handover& h) {
    return h.image.starts_with("<(")
               ? std::regex_replace(lines, std::regex("/dev/fd/[0-9]+"), "IMAGE")
               : lines;
}

TEST(Streams, EveryHandoverGivesTheReportAndPiecesOfThePlainFile) {
    Scratch scratch;
    pack_image(scratch);
    const std::string dir = scratch.dir().string();
    const RunResult plain = run_shell("$TOLVANE info --update_image update.img --json", dir);
    ASSERT_EQ(plain.status, 0) << plain.out;
    const json plain_report = json::parse(plain.out);
    ASSERT_EQ(plain_report["md5"], "ok");
    std::filesystem::create_directory(scratch.path("plain"));
    ASSERT_EQ(run_shell("$TOLVANE unpack --update_image update.img --output plain", dir).status, 0);
    const std::vector<Bytes> plain_pieces = pieces_in(scratch.path("plain"));

    SkippedCases skipped;
    for (const Handover& h : HANDOVERS) {
        if (!runs_here(h, skipped)) {
            continue;
        }
        if (!h.prepare.empty()) {
            ASSERT_EQ(run_shell(h.prepare, dir).status, 0) << h.name;
        }
        const auto tool_line = [&](const std::string& command) {
            return h.before + "$TOLVANE " + command + " --update_image " + h.image + " " + h.after;
        };
        const RunResult info = run_shell(tool_line("info --json"), dir);
        EXPECT_EQ(info.status, 0) << h.name << "\n" << info.out << info.err;
        const json report = json::parse(info.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << h.name << "\n" << info.out;
        EXPECT_EQ(image_fields(report), image_fields(plain_report)) << h.name;
        EXPECT_EQ(report["compression"], h.compression) << h.name;
        EXPECT_EQ(report["compressed_size"].is_null(), h.compression == "none") << h.name;

        const RunResult lines = run_shell(tool_line("info"), dir);
        EXPECT_EQ(lines.status, 0) << h.name << "\n" << lines.out << lines.err;
        EXPECT_TRUE(lines.out.ends_with(" is well formed and intact\n")) << h.name << "\n"
                                                                         << lines.out << lines.err;

        const std::string out = "out-" + std::to_string(&h - HANDOVERS.data());
        std::filesystem::create_directory(scratch.path(out));
        if (!h.prepare.empty()) {
            ASSERT_EQ(run_shell(h.prepare, dir).status, 0) << h.name;
        }
        const RunResult unpacked = run_shell(tool_line("unpack --output " + out), dir);
        EXPECT_EQ(unpacked.status, 0) << h.name << "\n" << unpacked.out << unpacked.err;
        EXPECT_TRUE(unpacked.out.ends_with("ok.\n")) << h.name << "\n"
                                                     << unpacked.out << unpacked.err;
        const std::string piece = with_tool_separator(out);
        EXPECT_EQ(naming_the_image(unpacked.out, h),
                  "unpacking update.img start...\nwriting " + piece + "boot.bin...\nwriting " +
                      piece + "firmware.img...\nwriting " + piece + "md5.bin...\nunpacking " +
                      image_name(h) + " ok.\n")
            << h.name;
        EXPECT_EQ(Scratch::entries_of(scratch.path(out)),
                  (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin"}))
            << h.name;
        EXPECT_EQ(pieces_in(scratch.path(out)), plain_pieces) << h.name;
    }
    END_WITH_SKIPPED_CASES(skipped);
}

// repack from every handover writes the plain file's image, to a file and to standard output,
// and says so in the plain file's lines: one writing step for the loader and the OS image,
// whether they come in one copy or, from a stream, in two.
TEST(Streams, EveryHandoverRepacksAsThePlainFileInOneWritingStep) {
    Scratch scratch;
    pack_image(scratch);
    const std::string dir = scratch.dir().string();
    ASSERT_EQ(run_shell("$TOLVANE repack --update_image update.img --output plain.img", dir).status,
              0);
    const Bytes plain = read_file(scratch.path("plain.img"));
    SkippedCases skipped;
    for (const Handover& h : HANDOVERS) {
        if (!runs_here(h, skipped)) {
            continue;
        }
        for (const std::string output : {"r.img", "-"}) {
            const std::string what = h.name + ", --output " + output;
            const bool to_standard_output = output == "-";
            const std::string written = to_standard_output ? "r.out" : "r.img";
            std::filesystem::remove(scratch.path(written));
            if (!h.prepare.empty()) {
                ASSERT_EQ(run_shell(h.prepare, dir).status, 0) << what;
            }
            const RunResult repacked =
                run_shell(h.before + "$TOLVANE repack --output " + output + " --update_image " +
                              h.image + " " + h.after + (to_standard_output ? " > r.out" : ""),
                          dir);
            EXPECT_EQ(repacked.status, 0) << what << "\n" << repacked.out << repacked.err;
            EXPECT_EQ(naming_the_image(to_standard_output ? repacked.err : repacked.out, h),
                      "repacking update.img start...\nwriting head...\nwriting " + image_name(h) +
                          "...\nrepacking " + output + " ok.\n")
                << what;
            EXPECT_EQ(read_file(scratch.path(written)), plain) << what;
        }
    }
    END_WITH_SKIPPED_CASES(skipped);
}

// Feeds the tool part of an image through a named pipe, waits until it has taken all of that, and
// ends it with SIGTERM while the stream is still open. Nothing may then be left in the output
// directory.
TEST(Streams, AnInterruptedStreamUnpackLeavesNoPiece) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    pack_image(scratch);
    const Bytes image = read_file(scratch.path("update.img"));
    std::filesystem::create_directory(scratch.path("out"));
    ASSERT_EQ(::mkfifo(scratch.path("fifo").c_str(), 0600), 0);
    RunningTool tool({"unpack", "--update_image", "fifo", "--output", "out"},
                     scratch.dir().string());
    ASSERT_TRUE(tool.started());
    // Read and write at once, so that opening does not wait for the tool; and never block, so
    // that a tool that stopped reading fails the test instead of hanging it.
    const int fifo = ::open(scratch.path("fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    // The loader and part of the OS image: two temporary pieces exist, the stream goes on.
    const std::size_t part = 400000;
    // Counts what the pipe has accepted. A write that does not block may take only part of the
    // bytes, so each one goes on from here.
    std::size_t written = 0;
    // A full pipe makes write fail at once; the loop then sleeps 5 ms and tries again. A thousand
    // rounds allow about 5 seconds of waiting for the tool to read.
    for (int i = 0; i < 1000 && written < part; ++i) {
        const ssize_t put = ::write(fifo, image.data() + written, part - written);
        if (put > 0) {
            written += static_cast<std::size_t>(put);
        } else {
            ::usleep(5000);
        }
    }
    ASSERT_EQ(written, part);
    // Once the tool has taken all of it, it is writing the OS image (temporaries may have no
    // name at all where the file system allows unnamed files).
    int unread = 1;
    // FIONREAD gives the number of bytes still in the pipe. The count starts at 1 so that it is
    // asked for at least once, and 500 rounds of 10 ms set a limit of about 5 seconds.
    for (int i = 0; i < 500 && unread > 0; ++i) {
        ::usleep(10000);
        ASSERT_EQ(::ioctl(fifo, FIONREAD, &unread), 0);
    }
    EXPECT_EQ(unread, 0);
    ::usleep(100000);
    // The pipe is still open for writing here and is closed only after the tool has ended. If it
    // were closed first, the tool would see the end of the data and fail over a short image
    // instead of being interrupted.
    tool.signal(SIGTERM);
    const RunResult result = tool.wait();
    ::close(fifo);
    // 128 + 15 = 143, the way shells report a process ended by this signal.
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_TRUE(Scratch::entries_of(scratch.path("out")).empty());
}

// One case of a damaged image. The command in make runs twice, once for unpack and once for info,
// so it has to give the same stream each time.
struct Damage {
    std::string name;
    std::string make;         // a shell command that writes the damaged stream to standard output
    std::string line;         // the last line unpack prints, or how it starts
    bool line_start = false;  // the line goes on with figures of this machine
};

// The last line of out, with its newline.
std::string last_line_of(const std::string& out) {
    const std::size_t last = out.rfind('\n', out.size() - 2);
    return last == std::string::npos ? out : out.substr(last + 1);
}

// Streams made from update.img, of size bytes, that no command may take for an image.
std::vector<Damage> damaged_streams(std::uint64_t size) {
    const std::string cut = "head -c ";
    return {
        {"cut in the head", cut + "50 update.img",
         "- ended early, in the head: got 50 of 102 bytes"},
        // Where it ended, the stream is judged as a file of that size is.
        {"cut in the loader", cut + "1000 update.img", "size in invalid"},
        {"cut in the OS image", cut + "400000 update.img", "size in invalid"},
        {"cut in the trailer", cut + std::to_string(size - 10) + " update.img", "size in invalid"},
        {"one byte too many", "cat update.img; printf x", "size in invalid"},
        {"corrupt zstd data",
         "zstd -qc update.img > z && printf 'XXXX' | dd of=z bs=1 seek=5000 conv=notrunc "
         "2>/dev/null && cat z",
         "cannot read -: corrupt zstd data"},
        {"corrupt gzip data",
         "gzip -c update.img > z && printf 'XXXX' | dd of=z bs=1 seek=5000 conv=notrunc "
         "2>/dev/null && cat z",
         "cannot read -: corrupt gzip data"},
        {"corrupt xz data",
         "xz -c update.img > z && printf 'XXXX' | dd of=z bs=1 seek=5000 conv=notrunc "
         "2>/dev/null && cat z",
         "cannot read -: corrupt xz data"},
        {"truncated zstd data", "zstd -qc update.img | head -c 200000",
         "cannot read -: the zstd data is truncated"},
        {"truncated gzip data", "gzip -c update.img | head -c 200000",
         "cannot read -: the gzip data is truncated"},
        {"truncated xz data", "xz -c update.img | head -c 200000",
         "cannot read -: the xz data is truncated"},
        {"a byte behind the zstd data", "zstd -qc update.img; printf x",
         "cannot read -: other data follows the end of the zstd data"},
        {"a byte behind the gzip data", "gzip -c update.img; printf x",
         "cannot read -: other data follows the end of the gzip data"},
        {"a line behind the xz data", "xz -c update.img; echo",
         "cannot read -: other data follows the end of the xz data"},
        {"stream padding that is no multiple of four", "xz -c update.img; printf '\\0\\0\\0'",
         "cannot read -: corrupt xz data"},
        {"corrupt bzip2 data",
         "bzip2 -c update.img > z && printf 'XXXX' | dd of=z bs=1 seek=5000 conv=notrunc "
         "2>/dev/null && cat z",
         "cannot read -: corrupt bzip2 data"},
        {"corrupt lz4 data",
         "lz4 -q -c update.img > z && printf 'XXXX' | dd of=z bs=1 seek=5000 conv=notrunc "
         "2>/dev/null && cat z",
         "cannot read -: corrupt lz4 data"},
        {"corrupt .lzma data",
         "lzma -c update.img > z && printf 'XXXX' | dd of=z bs=1 seek=5000 conv=notrunc "
         "2>/dev/null && cat z",
         "cannot read -: corrupt lzma data"},
        {"truncated bzip2 data", "bzip2 -c update.img | head -c 200000",
         "cannot read -: the bzip2 data is truncated"},
        {"truncated lz4 data", "lz4 -q -c update.img | head -c 200000",
         "cannot read -: the lz4 data is truncated"},
        {"truncated .lzma data", "lzma -c update.img | head -c 200000",
         "cannot read -: the lzma data is truncated"},
        {"a byte behind the bzip2 data", "bzip2 -c update.img; printf x",
         "cannot read -: other data follows the end of the bzip2 data"},
        {"a byte behind the lz4 data", "lz4 -q -c update.img; printf x",
         "cannot read -: other data follows the end of the lz4 data"},
        {"a byte behind the .lzma data", "lzma -c update.img; printf x",
         "cannot read -: other data follows the end of the lzma data"},
        {"corrupt data in a later xz block",
         "xz -T4 --block-size=65536 -c update.img > z && printf 'XXXX' | dd of=z bs=1 "
         "seek=500000 conv=notrunc 2>/dev/null && cat z",
         "cannot read -: corrupt xz data"},
        {"one byte too many inside the zstd data", "{ cat update.img; printf x; } | zstd -qc",
         "size in invalid"},
        // H I and a high half of 0xFFFFFFFF: refused for the room it asks, before any write.
        {"a head that announces 16 EiB",
         "{ head -c 55 update.img; printf 'HI\\377\\377\\377\\377'; tail -c +62 update.img; }",
         std::string("cannot create out") + (tool_is_windows() ? "\\" : "/") +
             "boot.bin: No space left on device: 16.0 EiB are needed",
         true},
    };
}

TEST(Streams, ADamagedStreamFailsAndLeavesTheOutputAsItWas) {
    Scratch scratch;
    pack_image(scratch);
    const std::string dir = scratch.dir().string();
    const std::uint64_t size = std::filesystem::file_size(scratch.path("update.img"));
    // Another image's pieces are in the output directory already; they must stay as they are.
    std::filesystem::create_directory(scratch.path("out"));
    scratch.write("out/boot.bin", bytes_of("old loader"));
    scratch.write("out/firmware.img", bytes_of("old OS image"));
    scratch.write("out/md5.bin", bytes_of("0123456789abcdef0123456789abcdef"));
    const std::vector<Bytes> old_pieces = pieces_in(scratch.path("out"));
    for (const Damage& d : damaged_streams(size)) {
        if (windows_build_lacks(d.name)) {
            std::cout << "skipped, the Windows build reads no such images: " << d.name << "\n";
            continue;
        }
        const RunResult unpacked =
            run_shell("{ " + d.make + "; } | $TOLVANE unpack --update_image - --output out", dir);
        EXPECT_EQ(unpacked.status, 1) << d.name;
        const std::string last_line = last_line_of(unpacked.out);
        EXPECT_TRUE(d.line_start ? last_line.starts_with(d.line) : last_line == d.line + "\n")
            << d.name << "\n"
            << unpacked.out << unpacked.err;
        EXPECT_EQ(Scratch::entries_of(scratch.path("out")),
                  (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin"}))
            << d.name;
        EXPECT_EQ(pieces_in(scratch.path("out")), old_pieces) << d.name;

        const RunResult info =
            run_shell("{ " + d.make + "; } | $TOLVANE info --update_image -", dir);
        EXPECT_EQ(info.status, 1) << d.name << "\n" << info.out;
    }
}

// A compressed file is read as a stream is, from its first byte to its last: each damaged one
// is refused by every command with the same lines and status as the same bytes through a pipe
// (unpack's last line: what it writes before that depends on how a pipe's bytes arrive).
TEST(Streams, ADamagedCompressedFileFailsAsThroughAPipe) {
    Scratch scratch;
    pack_image(scratch);
    const std::string dir = scratch.dir().string();
    const std::uint64_t size = std::filesystem::file_size(scratch.path("update.img"));
    std::filesystem::create_directory(scratch.path("out"));
    const struct {
        std::string command;
        bool whole_output;
    } commands[] = {
        {"info --update_image ", true},
        {"verify ", true},
        {"unpack --output out --update_image ", false},
    };
    for (const Damage& d : damaged_streams(size)) {
        // The damage to compressed data; a plain file's size is judged before it is read.
        const std::string reading = "cannot read -: ";
        if (!d.line.starts_with(reading) || windows_build_lacks(d.name)) {
            continue;
        }
        ASSERT_EQ(run_shell("{ " + d.make + "; } > image.z", dir).status, 0) << d.name;
        for (const auto& [command, whole_output] : commands) {
            const RunResult file = run_shell("$TOLVANE " + command + "image.z", dir);
            const RunResult pipe = run_shell("cat image.z | $TOLVANE " + command + "-", dir);
            EXPECT_EQ(file.status, 1) << d.name << ": " << command;
            EXPECT_NE(file.out.find(d.line.substr(reading.size())), std::string::npos)
                << d.name << ": " << command << "\n"
                << file.out;
            EXPECT_EQ(pipe.status, file.status) << d.name << ": " << command;
            const std::string named = std::regex_replace(file.out, std::regex("image\\.z"), "-");
            EXPECT_EQ(whole_output ? pipe.out : last_line_of(pipe.out),
                      whole_output ? named : last_line_of(named))
                << d.name << ": " << command << "\n"
                << pipe.err;
        }
    }
}

// A stream is read once from its first byte to its last, each byte going to every piece that
// holds it: pieces that overlap come out as from a file.
TEST(Streams, PiecesThatOverlapAreUnpackedFromAStreamAsFromAFile) {
    Scratch scratch;
    ImageParts parts;
    UpdateHead head = head_for(parts);
    // The OS image starts inside the loader.
    head.os_image_offset = head.loader_offset + 50;
    Bytes image = image_bytes(head, ImageParts{parts.loader, parts.os_image, {}});
    // Makes the image end exactly where the moved OS image ends, so that the trailer added next
    // follows it directly.
    image.resize(head.os_image_offset + parts.os_image.size());
    image.insert(image.end(), parts.trailer.begin(), parts.trailer.end());
    scratch.write("update.img", image);
    std::filesystem::create_directory(scratch.path("streamed"));
    std::filesystem::create_directory(scratch.path("from-file"));
    const std::string dir = scratch.dir().string();
    const RunResult streamed =
        run_shell("$TOLVANE unpack --update_image - --output streamed < update.img", dir);
    EXPECT_EQ(streamed.status, 0) << streamed.out;
    const RunResult from_file =
        run_shell("$TOLVANE unpack --update_image update.img --output from-file", dir);
    EXPECT_EQ(from_file.status, 0) << from_file.out;
    // Reading from a file may go back to the shared bytes, while standard input is read once. The
    // pieces still have to be the same.
    EXPECT_EQ(pieces_in(scratch.path("streamed")), pieces_in(scratch.path("from-file")));
    // The expected loader is cut from the finished image and not taken from the parts, because in
    // the shared range the image holds one set of bytes for both pieces.
    EXPECT_EQ(read_file(scratch.path("streamed/boot.bin")),
              Bytes(image.begin() + head.loader_offset,
                    image.begin() + head.loader_offset + head.loader_size));
    const RunResult info = run_shell("$TOLVANE info --update_image - --json < update.img", dir);
    const RunResult info_file = run_shell("$TOLVANE info --update_image update.img --json", dir);
    // The two reports name different sources, "-" and update.img, which is among the fields taken
    // out before comparing.
    EXPECT_EQ(image_fields(json::parse(info.out)), image_fields(json::parse(info_file.out)));
}

struct RegionLayout {
    std::string name;
    std::uint32_t loader_offset;
    std::uint32_t loader_size;
    std::uint32_t os_image_offset;
    std::uint32_t os_image_size;
    std::size_t trailer_size = 32;
};

// Regions that overlap each other, the head and the trailer, in every order: each layout
// that the plain file accepts gives the plain file's pieces from a pipe and from a compressed
// file, and the pieces are the bytes the head points at.
TEST(Streams, EveryRegionLayoutGivesThePlainFilesPiecesFromEverySource) {
    SKIP_UNLESS_POSIX_TOOL();
    const bool gzip = has_command("gzip");
    // The image ends with the trailer behind the OS image; the loader lies inside it.
    const RegionLayout layouts[] = {
        {"loader then OS image", 102, 100, 202, 300},
        {"the loader is the trailer, behind the OS image", 502, 32, 102, 400},
        {"the loader lies inside the trailer", 510, 10, 102, 400},
        {"the loader is the whole image", 0, 534, 102, 400},
        {"the loader is the head", 0, 102, 102, 400},
        {"the loader is the head and the OS image", 0, 502, 102, 400},
        {"the loader is the OS image and the trailer", 102, 432, 102, 400},
        {"the loader starts inside the OS image and ends in the trailer", 300, 220, 102, 400},
        {"the loader ends inside the OS image", 150, 200, 202, 300},
        {"the OS image lies inside the loader", 100, 434, 152, 350},
        {"the OS image covers the head", 102, 100, 0, 502},
        {"the OS image covers the head, the loader the trailer", 480, 54, 0, 502},
        {"an empty loader at the end", 534, 0, 102, 400},
        {"an empty loader inside the trailer", 520, 0, 102, 400},
        {"an empty OS image behind the loader", 102, 432, 534, 0},
        {"a 160-byte trailer that the loader covers", 400, 262, 102, 400, 160},
        {"a 288-byte trailer, the whole image in the loader", 0, 790, 102, 400, 288},
    };
    for (const RegionLayout& layout : layouts) {
        Scratch scratch;
        const std::string dir = scratch.dir().string();
        Bytes image = noise(layout.os_image_offset + layout.os_image_size + layout.trailer_size,
                            layout.loader_offset + 1);
        UpdateHead head = head_for(ImageParts{});
        head.loader_offset = layout.loader_offset;
        head.loader_size = layout.loader_size;
        head.os_image_offset = layout.os_image_offset;
        head.os_image_size_low = layout.os_image_size;
        const auto encoded = encode_head(head);
        std::copy(encoded.begin(), encoded.end(), image.begin());
        scratch.write("update.img", image);
        const auto region = [&](std::uint32_t offset, std::size_t size) {
            return Bytes(image.begin() + offset, image.begin() + offset + size);
        };
        const std::vector<Bytes> expected = {
            region(layout.loader_offset, layout.loader_size),
            region(layout.os_image_offset, layout.os_image_size),
            region(layout.os_image_offset + layout.os_image_size, layout.trailer_size)};
        std::vector<std::pair<std::string, std::string>> sources = {
            {"plain file", "--update_image update.img"},
            {"pipe", "--update_image - < <(cat update.img)"},
            {"redirected file", "--update_image - < update.img"},
        };
        if (gzip) {
            ASSERT_EQ(run_shell("gzip -k update.img", dir).status, 0);
            sources.emplace_back("compressed file", "--update_image update.img.gz");
            sources.emplace_back("compressed pipe", "--update_image - < <(cat update.img.gz)");
        }
        for (const auto& [source, arguments] : sources) {
            std::filesystem::create_directory(scratch.path(source));
            const RunResult result =
                run_shell("$TOLVANE unpack --output '" + source + "' " + arguments, dir);
            EXPECT_EQ(result.status, 0) << layout.name << ", " << source << "\n" << result.out;
            EXPECT_TRUE(pieces_in(scratch.path(source)) == expected)
                << layout.name << ", " << source;
        }
    }
}

// lz4's legacy format (lz4 -l) is no lz4 frame: every command names it, from a file and from a
// stream, instead of reading its bytes as an image with a wrong tag.
TEST(Streams, TheLegacyLz4FormatIsNamedAsOneThatIsNotRead) {
    SKIP_UNLESS_POSIX_TOOL();
    if (!has_command("lz4")) {
        GTEST_SKIP() << "needs lz4";
    }
    Scratch scratch;
    pack_image(scratch);
    const std::string dir = scratch.dir().string();
    ASSERT_EQ(run_shell("lz4 -l -q update.img legacy.lz4", dir).status, 0);
    const std::string reason =
        "it is in the legacy lz4 format (lz4 -l), which tolvane does not read: decompress it "
        "with lz4 -d, or compress the image with lz4 without -l";
    std::filesystem::create_directory(scratch.path("out"));
    const struct {
        std::string script;
        std::string line;
    } cases[] = {
        {"$TOLVANE info --update_image legacy.lz4", "cannot read legacy.lz4: " + reason},
        {"$TOLVANE info --update_image - < legacy.lz4", "cannot read -: " + reason},
        {"$TOLVANE unpack --update_image legacy.lz4 --output out",
         "cannot read legacy.lz4: " + reason},
        {"cat legacy.lz4 | $TOLVANE extract --update_image - --piece loader --output out/x",
         "cannot read -: " + reason},
        {"$TOLVANE verify legacy.lz4 2>&1 | head -1", "legacy.lz4: cannot read: " + reason},
    };
    for (const auto& c : cases) {
        const RunResult result = run_shell(c.script, dir);
        EXPECT_NE(result.out.find(c.line + "\n"), std::string::npos) << c.script << "\n"
                                                                     << result.out;
    }
    EXPECT_TRUE(Scratch::entries_of(scratch.path("out")).empty());
}

TEST(Streams, PackToStandardOutputWritesTheSameImage) {
    Scratch scratch;
    pack_image(scratch);
    const std::string dir = scratch.dir().string();
    // Compared below with the image that pack_image wrote to a file from the same inputs and the
    // same release time.
    const RunResult to_stdout = run_shell(PACK_TO + "- > streamed.img", dir);
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(read_file(scratch.path("streamed.img")), read_file(scratch.path("update.img")));
    // The lines go to standard error, so that standard output holds the image alone.
    EXPECT_EQ(to_stdout.out, "");
    // The whole text is compared, so a new or changed progress line in pack has to be changed here
    // as well. Though the output is "-", the first line still names update.img.
    EXPECT_EQ(to_stdout.err,
              "packing update.img start...\nwriting head...\nwriting loader.bin...\nwriting "
              "os.img...\npacking - ok.\n");

    // Through a pipe, whose bytes cannot be read back: the digest is of the bytes as written.
    const RunResult piped = run_shell(PACK_TO + "- | cat > piped.img", dir);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(read_file(scratch.path("piped.img")), read_file(scratch.path("update.img")));

    // A failure is on standard error too, and the status says it.
    const RunResult refused = run_shell(
        "$TOLVANE pack --chip QV1 --loader loader.bin --os_image os.img --output - > x.img", dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "packing update.img start...\ninvalid chip ['QV1']\n");
    // The shell creates x.img for the redirection before the tool starts, so the file exists and
    // has to be empty.
    EXPECT_EQ(read_file(scratch.path("x.img")), Bytes{});
}

TEST(Streams, PackRefusesATerminalAsStandardOutputUnlessForced) {
    SKIP_UNLESS_POSIX_TOOL();
    SKIP_IF_MISSING(missing_pseudo_terminal());
    Scratch scratch;
    pack_image(scratch);
    const std::string dir = scratch.dir().string();
    // script gives the command a pseudo-terminal as its standard output, and -e hands on the
    // command's exit status instead of its own. What the terminal shows goes to shown.txt, while
    // the copy script would keep goes to /dev/null. The command stands in double quotes, so
    // PACK_TO must not contain any.
    const RunResult refused =
        run_shell("script -qefc \"" + PACK_TO + "-\" /dev/null > shown.txt", dir);
    EXPECT_EQ(refused.status, 1);
    const std::string shown = text_of(read_file(scratch.path("shown.txt")));
    EXPECT_NE(shown.find("refusing to write an update image to a terminal: redirect standard "
                         "output, or give --force"),
              std::string::npos)
        << shown;
    // No part of the image may have reached the terminal. The forced run below finds the same four
    // letters, which shows that they do appear when the image is written.
    EXPECT_EQ(shown.find("QVFW"), std::string::npos);
    const RunResult forced =
        run_shell("script -qefc \"" + PACK_TO + "- --force\" /dev/null > shown.txt", dir);
    EXPECT_EQ(forced.status, 0);
    // Only the letters are looked for and not the whole image compared, as a terminal changes some
    // bytes on output, such as a line feed into a carriage return and a line feed.
    EXPECT_NE(text_of(read_file(scratch.path("shown.txt"))).find("QVFW"), std::string::npos);
}

TEST(Streams, PackReadsItsInputsFromRegularFilesOnly) {
    Scratch scratch;
    pack_image(scratch);
    const std::string dir = scratch.dir().string();
    // The common ending of all four messages; the cases differ only in what stands before the
    // colon.
    const std::string regular_only =
        "pack reads its inputs from regular files, as their sizes go into the head before any "
        "byte is written";
    // The timeout keeps a tool that does open the named pipe from waiting for ever: it would be
    // ended after 20 seconds with another status than 1. The 63 in /dev/fd/63 is the descriptor
    // bash gives to the first process substitution on a command line.
    const struct {
        std::string name;
        std::string script;
        std::string line;
        bool posix_only = false;
    } cases[] = {
        {"loader from standard input",
         "$TOLVANE pack --chip QV86 --loader - --os_image os.img --output new.img < loader.bin",
         "pack cannot read --loader from standard input: " + regular_only},
        {"OS image from standard input",
         "$TOLVANE pack --chip QV86 --loader loader.bin --os_image - --output new.img < os.img",
         "pack cannot read --os_image from standard input: " + regular_only},
        // Refused before it is opened, which would wait for a writer.
        {"loader from a named pipe",
         "rm -f fifo && mkfifo fifo && timeout 20 $TOLVANE pack --chip QV86 --loader fifo "
         "--os_image os.img --output new.img",
         "fifo is not a regular file: " + regular_only, true},
        {"OS image through process substitution",
         "$TOLVANE pack --chip QV86 --loader loader.bin --os_image <(cat os.img) --output new.img",
         "/dev/fd/63 is not a regular file: " + regular_only, true},
    };
    SkippedCases skipped;
    for (const auto& c : cases) {
        if (c.posix_only && tool_is_windows()) {
            continue;
        }
        if (c.script.find("<(") != std::string::npos && missing_descriptor_names()) {
            skipped.note(c.name, *missing_descriptor_names());
            continue;
        }
        const RunResult result = run_shell(c.script, dir);
        EXPECT_EQ(result.status, 1) << c.name;
        // The line break in front makes sure that the message is a whole line of its own and has
        // at least one other line before it.
        EXPECT_TRUE(result.out.ends_with("\n" + c.line + "\n")) << c.name << "\n" << result.out;
        // No case may create new.img, so the check holds for each one without removing the file in
        // between.
        EXPECT_FALSE(std::filesystem::exists(scratch.path("new.img"))) << c.name;
    }
    END_WITH_SKIPPED_CASES(skipped);
}

// Which build is under test shows only from its answer. A build with decoders starts on the ten
// bytes, finds no compressed data behind the header and calls them truncated, whereupon the test
// is skipped. One without them has to name the format and write nothing.
TEST(Streams, ABuildWithoutDecodersNamesTheFormatItCannotRead) {
    Scratch scratch;
    // The first bytes are all it takes: a gzip member header.
    scratch.write("update.img.gz", Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3});
    std::filesystem::create_directory(scratch.path("out"));
    const RunResult result = run_tool(
        {"unpack", "--update_image", "update.img.gz", "--output", "out"}, scratch.dir().string());
    if (result.out.ends_with(": the gzip data is truncated\n")) {
        GTEST_SKIP() << "this build reads compressed images";
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with(
        "\ncannot read update.img.gz: this build of tolvane reads no gzip images\n"))
        << result.out;
    EXPECT_TRUE(Scratch::entries_of(scratch.path("out")).empty());
}

// The pipelines the README shows, with a local command in place of the network.
TEST(Streams, TheReadmePipelinesWorkAsShown) {
    // Asked first, as most of the steps below make or read update.img.zst.
    if (!has_command("zstd")) {
        GTEST_SKIP() << "zstd is not installed";
    }
    Scratch scratch;
    pack_image(scratch);
    const std::string dir = scratch.dir().string();
    // The compressed image made here is the input of the info, verify and unpack steps further
    // down.
    const RunResult to_zstd = run_shell(PACK_TO + "- | zstd -q > update.img.zst", dir);
    EXPECT_EQ(to_zstd.status, 0) << to_zstd.err;
    const RunResult to_host = run_shell(PACK_TO + "- | sh -c 'cat > copied.img'", dir);
    EXPECT_EQ(to_host.status, 0) << to_host.err;
    EXPECT_EQ(read_file(scratch.path("copied.img")), read_file(scratch.path("update.img")));
    // The image arrives both compressed and through a pipe, so the format has to be recognised
    // from a stream that cannot be read again from its start.
    const RunResult checked = run_shell("cat update.img.zst | $TOLVANE info --update_image -", dir);
    EXPECT_EQ(checked.status, 0);
    EXPECT_TRUE(checked.out.ends_with("\n- is well formed and intact\n")) << checked.out;
    // verify shares info's check, streams and compressed images included.
    const RunResult verified =
        run_shell("cat update.img | $TOLVANE verify update.img.zst -- -", dir);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_TRUE(verified.out.starts_with("update.img.zst: ok\n-: ok\n")) << verified.out;
    std::filesystem::create_directory(scratch.path("out"));
    const RunResult unpacked =
        run_shell("$TOLVANE unpack --update_image update.img.zst --output out", dir);
    EXPECT_EQ(unpacked.status, 0) << unpacked.out;
    // Compared with the files that went into pack, not with pieces unpacked another way, so this
    // covers the whole round trip from packing over compressing to unpacking.
    EXPECT_EQ(read_file(scratch.path("out/boot.bin")), read_file(scratch.path("loader.bin")));
    EXPECT_EQ(read_file(scratch.path("out/firmware.img")), read_file(scratch.path("os.img")));
}

}  // namespace
}  // namespace tolvane::test
