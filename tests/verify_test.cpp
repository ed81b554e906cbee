// SPDX-License-Identifier: MIT
// verify on a mix of images: the lines, their order and the status with one job and with
// many, the JSON lines against info's, output order when a later image finishes first, lines
// that appear before a slow image is done, and Ctrl-C while it works.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Splits captured output at its line ends. The line end that closes the last line adds no empty
// entry, and empty output gives an empty vector, so the result can be compared whole with a list
// of expected lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// An image whose trailer is the digest of what comes before it.
Bytes sound_image(std::size_t os_size, std::uint8_t seed) {
    // The parts are set first so that the head describes the same loader and OS image that follow
    // it. The image is then built with an empty trailer, because the digest covers just the bytes
    // before it, and the digest's text is appended last.
    ImageParts parts;
    parts.os_image = pattern(os_size, seed);
    Bytes image = image_bytes(head_for(parts), ImageParts{parts.loader, parts.os_image, {}});
    const Bytes digest = bytes_of(md5sum_of(image));
    image.insert(image.end(), digest.begin(), digest.end());
    return image;
}

// An image of size bytes that is all holes but its head and trailer, so that its digest
// takes a while and its bytes take no disk.
void write_sparse_image(const std::string& path, std::uint64_t size) {
    // The OS image size is what remains of the file after the head and trailer: for 1 GiB,
    // 1073741824 - 102 - 32 = 1073741690 bytes. The head therefore agrees with the file's length,
    // and the image is read through to its digest instead of being refused early.
    HeadValues values;
    values.os_image_size = size - HEAD_SIZE - TRAILER_SIZE;
    const auto head = encode_head(make_update_head(values));
    write_file(path, Bytes(head.begin(), head.end()));
    // Growing the file to just short of the trailer leaves a hole that reads as zeros. The
    // descriptor opened next appends, so the 32 trailer bytes land right behind the hole and bring
    // the file to exactly size bytes.
    std::filesystem::resize_file(path, size - TRAILER_SIZE);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // These 32 characters have the form of a digest but are not the digest of this image, so
    // verify has to read all of it before it can report a mismatch. A failed assertion here leaves
    // this helper only, not the test that called it.
    ASSERT_EQ(::write(fd, "0123456789abcdef0123456789abcdef", TRAILER_SIZE), ssize_t{TRAILER_SIZE});
    ::close(fd);
}

// The scratch directory every case of the table runs in.
void make_mixed_images(const Scratch& scratch) {
    // Each image starts out sound and is then spoiled in one way, so each reaches a different
    // verdict. The seeds differ, which gives the images different contents.
    scratch.write("good.img", sound_image(300, 5));
    scratch.write("other good.img", sound_image(70000, 6));
    Bytes flipped = sound_image(300, 7);
    // Byte 250 lies behind the 102-byte head and before the trailer, which starts at 402 or later
    // with a 300-byte OS image. The head stays valid and only the digest stops matching.
    flipped[250] ^= 0x01;
    scratch.write("flipped.img", flipped);
    Bytes unchecked = sound_image(300, 8);
    // The 32-byte digest gives way to 288 bytes of pattern. That is one of the accepted trailer
    // lengths, but verify reports such an image as unchecked, neither ok nor mismatch.
    unchecked.resize(unchecked.size() - TRAILER_SIZE);
    const Bytes no_digest = pattern(288, 3);
    unchecked.insert(unchecked.end(), no_digest.begin(), no_digest.end());
    scratch.write("unchecked.img", unchecked);
    Bytes wrong_tag = sound_image(300, 9);
    // The trailer was computed before this change, so the digest no longer matches either. The
    // expected line names the tag, which shows that the tag's verdict wins over a mismatch.
    wrong_tag[0] = 'X';
    scratch.write("wrong-tag.img", wrong_tag);
    Bytes long_trailer = sound_image(300, 10);
    // One byte more makes the trailer 33 bytes long, which is none of the accepted lengths 32, 160
    // and 288.
    long_trailer.push_back('x');
    scratch.write("long-trailer.img", long_trailer);
    scratch.write("short.img", pattern(50));
    std::filesystem::create_directory(scratch.path("dir"));
    std::filesystem::create_directory(scratch.path("sub"));
    scratch.write("sub/good.img", sound_image(1000, 11));
}

// One verify command and all it must print. The status is 1 as soon as one image is a mismatch,
// not an update image or unreadable; an unchecked image alone leaves it 0.
struct VerifyCase {
    std::string name;
    std::vector<std::string> images;
    int status;
    std::vector<std::string> lines;  // every line, the summary last
};

TEST(Verify, ReportsEachImageInTheOrderGiven) {
    Scratch scratch;
    make_mixed_images(scratch);
    // An absolute name must come back in its line just as it was given, not shortened to the
    // relative one.
    const std::string absolute = scratch.path("good.img");
    const VerifyCase cases[] = {
        {"sound images only",
         {"good.img", "other good.img", "sub/good.img", absolute},
         0,
         {"good.img: ok", "other good.img: ok", "sub/good.img: ok", absolute + ": ok",
          "4 images: 4 ok, 0 mismatch, 0 unchecked, 0 not update images, 0 unreadable"}},
        {"an unchecked image is no failure",
         {"unchecked.img", "good.img"},
         0,
         {"unchecked.img: unchecked", "good.img: ok",
          "2 images: 1 ok, 0 mismatch, 1 unchecked, 0 not update images, 0 unreadable"}},
        {"one image",
         {"flipped.img"},
         1,
         {"flipped.img: mismatch",
          "1 image: 0 ok, 1 mismatch, 0 unchecked, 0 not update images, 0 unreadable"}},
        {"the whole mix, the same image twice",
         {"good.img", "flipped.img", "missing.img", "unchecked.img", "dir", "wrong-tag.img",
          "long-trailer.img", "short.img", "sub/good.img", "good.img"},
         1,
         {"good.img: ok", "flipped.img: mismatch",
          "missing.img: cannot read: No such file or directory", "unchecked.img: unchecked",
          "dir: cannot read: not a regular file",
          "wrong-tag.img: not an update image: the tag is not QVFW",
          "long-trailer.img: not an update image: the trailer length is 33, not 32, 160 or 288",
          "short.img: not an update image: the file is shorter than the 102-byte head",
          "sub/good.img: ok", "good.img: ok",
          "10 images: 3 ok, 1 mismatch, 1 unchecked, 3 not update images, 2 unreadable"}},
        {"a missing image does not stop the others",
         {"missing.img", "good.img"},
         1,
         {"missing.img: cannot read: No such file or directory", "good.img: ok",
          "2 images: 1 ok, 0 mismatch, 0 unchecked, 0 not update images, 1 unreadable"}},
        {"one malformed image",
         {"short.img", "good.img"},
         1,
         {"short.img: not an update image: the file is shorter than the 102-byte head",
          "good.img: ok",
          "2 images: 1 ok, 0 mismatch, 0 unchecked, 1 not an update image, 0 unreadable"}},
    };
    for (const VerifyCase& c : cases) {
        // Each case runs with one job, with eight and with no --jobs option at all. The expected
        // lines are the same for the three, so neither the order nor the summary may depend on how
        // the work is spread.
        for (const std::vector<std::string>& jobs :
             {std::vector<std::string>{"--jobs", "1"}, std::vector<std::string>{"--jobs", "8"},
              std::vector<std::string>{}}) {
            std::vector<std::string> args = {"verify"};
            args.insert(args.end(), jobs.begin(), jobs.end());
            args.insert(args.end(), c.images.begin(), c.images.end());
            const RunResult result = run_tool(args, scratch.dir().string());
            const std::string shown = c.name + (jobs.empty() ? "" : ", --jobs " + jobs[1]);
            EXPECT_EQ(result.status, c.status) << shown;
            EXPECT_EQ(lines_of(result.out), c.lines) << shown << "\n" << result.out;
            EXPECT_EQ(result.err, "") << shown;
        }
    }
}

TEST(Verify, JsonLinesAreInfosObjects) {
    Scratch scratch;
    make_mixed_images(scratch);
    // The list covers each verdict, so failures too must come out as JSON objects on standard
    // output.
    const std::vector<std::string> images = {"good.img",         "flipped.img", "missing.img",
                                             "unchecked.img",    "dir",         "wrong-tag.img",
                                             "long-trailer.img", "short.img",   "sub/good.img"};
    for (const std::string jobs : {"1", "8"}) {
        std::vector<std::string> args = {"verify", "--json", "--jobs", jobs};
        args.insert(args.end(), images.begin(), images.end());
        const RunResult result = run_tool(args, scratch.dir().string());
        EXPECT_EQ(result.status, 1);
        const std::vector<std::string> lines = lines_of(result.out);
        // One line for each image means that JSON output carries no summary line. The check has to
        // stop the test on failure, since the loop below indexes lines by image.
        ASSERT_EQ(lines.size(), images.size()) << result.out;
        for (std::size_t i = 0; i < images.size(); ++i) {
            // With exceptions turned off, text that is not JSON gives a discarded value, which the
            // next check reports together with the line itself.
            const json line = json::parse(lines[i], nullptr, false);
            ASSERT_FALSE(line.is_discarded()) << lines[i];
            const RunResult info =
                run_tool({"info", "--update_image", images[i], "--json"}, scratch.dir().string());
            const json expected = json::parse(info.out, nullptr, false);
            EXPECT_EQ(line, expected) << images[i];
            EXPECT_EQ(line["file"], images[i]);
        }
    }
    // An unchecked image does not fail the run in JSON mode either, and two images give exactly
    // two lines.
    const RunResult sound =
        run_tool({"verify", "--json", "good.img", "unchecked.img"}, scratch.dir().string());
    EXPECT_EQ(sound.status, 0);
    EXPECT_EQ(lines_of(sound.out).size(), 2u) << sound.out;
}

TEST(Verify, ALaterImageThatFinishesFirstWaitsItsTurn) {
    Scratch scratch;
    write_sparse_image(scratch.path("big.img"), 1ull << 30);
    std::vector<std::string> args = {"verify", "--jobs", "8", "big.img"};
    // Its trailer holds a digest, but not the right one.
    std::vector<std::string> expected = {"big.img: mismatch"};
    // With eight jobs, the big image can keep one busy while the other seven get through the small
    // ones. Each small image has its own name, so a line out of turn would show in the comparison.
    for (int i = 0; i < 8; ++i) {
        const std::string name = "small" + std::to_string(i) + ".img";
        scratch.write(name, sound_image(1000 + static_cast<std::size_t>(i), 20));
        args.push_back(name);
        expected.push_back(name + ": ok");
    }
    expected.push_back(
        "9 images: 8 ok, 1 mismatch, 0 unchecked, 0 not update images, 0 unreadable");
    RunningTool tool(args, scratch.dir().string());
    ASSERT_TRUE(tool.started());
    // The small images are done long before a gigabyte is digested; none may be shown yet.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(tool.output_so_far(), "");
    const RunResult result = tool.wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines_of(result.out), expected) << result.out;
}

TEST(Verify, EachLineAppearsOnceItAndAllBeforeItAreDone) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("good.img", sound_image(300, 5));
    // Opening a named pipe waits for a writer: the second image holds verify up until then.
    const std::string pipe = scratch.path("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // With two jobs, one is stuck on the pipe while the other can finish both uses of good.img.
    // The third line must still be held back behind the second.
    RunningTool tool({"verify", "--jobs", "2", "good.img", "pipe", "good.img"},
                     scratch.dir().string());
    ASSERT_TRUE(tool.started());
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (tool.output_so_far().empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    // Exactly one line may be out by now. A failure here does not end the test, so the pipe is
    // still opened below and verify is released.
    EXPECT_EQ(tool.output_so_far(), "good.img: ok\n");
    // Opening the write end lets verify's own open return, and closing it at once gives verify an
    // end of file with no data.
    const int writer = ::open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ::close(writer);
    const RunResult result = tool.wait();
    const std::vector<std::string> lines = lines_of(result.out);
    // Three images and the summary make four lines.
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[0], "good.img: ok");
    EXPECT_TRUE(lines[1].starts_with("pipe: ")) << result.out;
    EXPECT_EQ(lines[2], "good.img: ok");
}

TEST(Verify, CtrlCStopsAtOnce) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    std::vector<std::string> args = {"verify", "--jobs", "4"};
    // Four jobs get one 4 GiB image each, so all of them are in the middle of a digest when the
    // signal arrives.
    for (int i = 0; i < 4; ++i) {
        const std::string name = "big" + std::to_string(i) + ".img";
        write_sparse_image(scratch.path(name), 4ull << 30);
        args.push_back(name);
    }
    RunningTool tool(args, scratch.dir().string());
    ASSERT_TRUE(tool.started());
    std::this_thread::sleep_for(300ms);
    const auto interrupted = std::chrono::steady_clock::now();
    tool.signal(SIGINT);
    const RunResult result = tool.wait();
    const auto took = std::chrono::steady_clock::now() - interrupted;
    // The status is 130, the shell's convention for a program ended by SIGINT, and no image was
    // done, so nothing was printed.
    EXPECT_EQ(result.status, 128 + SIGINT);
    EXPECT_EQ(result.out, "");
    // Digesting the 16 GiB takes many seconds.
    EXPECT_LT(took, 2s);
}

// A name cannot forge a line: one holding a line end or a backslash is escaped the way
// checksum tools escape it, and its line starts with a backslash.
TEST(Verify, NamesThatCouldForgeALineAreEscaped) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    const Bytes image = sound_image(300, 5);
    // Printed as it is, this name would give two lines, "firmware.img: ok" and "fake: ok", the
    // first vouching for a file that was never checked.
    const std::string forged = "firmware.img: ok\nfake";
    for (const std::string& name : {forged, std::string("a\\b.img"), std::string("cr\r.img")}) {
        scratch.write(name, image);
    }
    // The last name is never created, so the escaping is checked on an error line as well, and
    // that one image makes the status 1.
    const RunResult result = run_tool({"verify", forged, "a\\b.img", "cr\r.img", "missing\n.img"},
                                      scratch.dir().string());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lines_of(result.out),
              (std::vector<std::string>{
                  "\\firmware.img: ok\\nfake: ok", "\\a\\\\b.img: ok", "\\cr\\r.img: ok",
                  "\\missing\\n.img: cannot read: No such file or directory",
                  "4 images: 3 ok, 0 mismatch, 0 unchecked, 0 not update images, 1 unreadable"}));
}

// A stream can be read once, however it is named: twice in one verify is a malformed command
// line (status 2, nothing read), as "-" twice is. The same regular file twice is read twice.
TEST(Verify, TheSameStreamTwiceIsRefusedWhateverItsNames) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("u.img", image_bytes(ImageParts{}));
    const std::string dir = scratch.dir().string();
    ASSERT_EQ(run_shell("mkfifo fifo", dir).status, 0);
    const std::string error = "tolvane verify: error: argument IMAGE: ";
    const struct {
        std::string script;
        std::string err_line;
    } cases[] = {
        {"cat u.img | $TOLVANE verify -- /dev/stdin /dev/stdin",
         error + "/dev/stdin is the stream /dev/stdin names, which can be read only once\n"},
        {"cat u.img | $TOLVANE verify -- - /dev/fd/0",
         error + "/dev/fd/0 is the stream - names, which can be read only once\n"},
        {"cat u.img | $TOLVANE verify u.img /dev/stdin u.img -",
         error + "- is the stream /dev/stdin names, which can be read only once\n"},
        // Opening a named pipe would wait for a writer: the refusal comes first.
        {"timeout 20 $TOLVANE verify fifo ./fifo",
         error + "./fifo is the stream fifo names, which can be "
                 "read only once\n"},
    };
    for (const auto& c : cases) {
        const RunResult result = run_shell(c.script, dir);
        EXPECT_EQ(result.status, 2) << c.script << "\n" << result.out << result.err;
        EXPECT_EQ(result.out, "") << c.script;
        EXPECT_TRUE(result.err.ends_with(c.err_line)) << c.script << "\n" << result.err;
    }
    const RunResult twice = run_shell("$TOLVANE verify u.img ./u.img < u.img", dir);
    EXPECT_NE(twice.status, 2) << twice.err;
    EXPECT_NE(twice.out.find("\n2 images: "), std::string::npos) << twice.out;
    EXPECT_EQ(twice.out.find("cannot read"), std::string::npos) << twice.out;
}

}  // namespace
}  // namespace tolvane::test
