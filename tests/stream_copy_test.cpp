// SPDX-License-Identifier: MIT
#include "copy/stream_copy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "files/replacement_file.hpp"
#include "support/scratch.hpp"

namespace tolvane {
namespace {

using test::Bytes;

// A source that hands out what it holds and records every request.
struct FakeReader {
    // With no argument the source is empty, so a read of it succeeds and gives an empty span.
    explicit FakeReader(Bytes bytes = {}) : data(std::move(bytes)) {}
    Bytes data;
    std::size_t at = 0;
    std::vector<std::size_t> requests;
    std::vector<std::size_t> answers;
    // The result is a view into data, not a copy, and the end of the data is an empty span, not an
    // error. Since take never exceeds what is left, at stays within data.size() and the
    // subtraction cannot wrap.
    IoResult<std::span<const std::uint8_t>> read(std::size_t n) {
        // Recorded before the size is clamped: requests shows what the caller asked for, answers
        // what it got.
        requests.push_back(n);
        const std::size_t take = std::min(n, data.size() - at);
        const std::span<const std::uint8_t> piece(data.data() + at, take);
        at += take;
        answers.push_back(take);
        return piece;
    }
};

// Collects in memory what is written. With a limit it stands in for a full disk.
struct FakeWriter {
    explicit FakeWriter(std::optional<std::size_t> limit = std::nullopt) : fail_after(limit) {}
    Bytes data;
    // No value means no limit.
    std::optional<std::size_t> fail_after;
    IoResult<void> write(std::span<const std::uint8_t> bytes) {
        // A write that would cross the limit is refused whole, so data holds complete writes only.
        // With a limit of 5000, pieces of 2048 bring it to 2048 and 4096; the third would make
        // 6144 and fails.
        if (fail_after && data.size() + bytes.size() > *fail_after) {
            return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
        }
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
    }
};

// Checks the exact sequence of requests as well as the bytes: full pieces of 2048, then one for
// the remainder, as 6000 = 2048 + 2048 + 1904.
TEST(PieceLoop, RequestsPiecesOfAtMostAPage) {
    const struct {
        std::size_t held;
        std::uint64_t count;
        std::vector<std::size_t> requests;
        std::vector<std::size_t> answers;
    } cases[] = {
        {0, 0, {}, {}},
        {2048, 2048, {2048}, {2048}},
        {2049, 2049, {2048, 1}, {2048, 1}},
        {5000, 2049, {2048, 1}, {2048, 1}},
        // A source holding one piece and 100 bytes, asked for two pieces.
        {2148, 4096, {2048, 2048}, {2048, 100}},
        // A source that ends still gets one request per piece, each answered with nothing.
        {0, 6000, {2048, 2048, 1904}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Both ends are made anew for each case, because they accumulate what they record.
        FakeReader in(test::pattern(c.held));
        FakeWriter out;
        auto copied = copy_pieces(out, in, c.count);
        ASSERT_TRUE(copied);
        EXPECT_EQ(in.requests, c.requests) << c.held << " held, " << c.count << " asked";
        EXPECT_EQ(in.answers, c.answers) << c.held << " held, " << c.count << " asked";
        // The explicit type lets a size_t and a uint64_t be compared; the result is at most
        // c.held, so it fits a size_t again.
        const std::size_t expected = std::min<std::uint64_t>(c.held, c.count);
        EXPECT_EQ(*copied, expected);
        // Reading moves only the position in the source, so in.data is still whole and its first
        // bytes can serve as the expected output.
        EXPECT_EQ(out.data,
                  Bytes(in.data.begin(), in.data.begin() + static_cast<std::ptrdiff_t>(expected)));
    }
}

// The source holds all 10000 bytes asked for, so the one thing that can stop the copy is the
// writer's limit of 5000.
TEST(PieceLoop, WriteFailureReportsTheWriteSideAndWhatWasDone) {
    FakeReader in(test::pattern(10000));
    FakeWriter out(5000);
    auto copied = copy_pieces(out, in, 10000);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().side, StreamError::Side::write);
    EXPECT_EQ(copied.error().error, std::make_error_code(std::errc::no_space_on_device));
    // Two pieces of 2048 were accepted. The refused third does not count, even though it had been
    // read.
    EXPECT_EQ(copied.error().done, 4096u);
}

TEST(Md5, KnownVectors) {
    const struct {
        std::string input;
        std::string hex;
    } vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors) {
        FakeReader in(test::bytes_of(v.input));
        auto digest = compute_md5(in, v.input.size());
        ASSERT_TRUE(digest);
        EXPECT_EQ(digest->hex, v.hex) << v.input;
        EXPECT_EQ(digest->digested, v.input.size());
    }
    // With a count of 0 the source must not be asked at all, and the digest is still that of the
    // empty message.
    FakeReader empty;
    auto digest = compute_md5(empty, 0);
    ASSERT_TRUE(digest);
    EXPECT_TRUE(empty.requests.empty());
    EXPECT_EQ(digest->hex, "d41d8cd98f00b204e9800998ecf8427e");
}

// A source shorter than the count is no error: the digest equals the one for "abc" above, so
// nothing is added for the missing 4997 bytes, and digested tells the caller how many there were.
TEST(Md5, DigestsOnlyWhatTheSourceHolds) {
    FakeReader in(test::bytes_of("abc"));
    auto digest = compute_md5(in, 5000);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->digested, 3u);
    EXPECT_EQ(digest->hex, "900150983cd24fb0d6963f7d28e17f72");
}

// The same cases through real files, by the piece loop and by the file copy (which may move
// the bytes inside the kernel): same bytes, same count, same positions afterwards.
using FileCopy =
    std::function<StreamResult<std::uint64_t>(BufferedWriter&, BufferedReader&, std::uint64_t)>;

// The parameter picks the copy: 0 for the piece loop, 1 for save_file. Each TEST_P body runs once
// with each.
class FileCopyTest : public testing::TestWithParam<int> {
  protected:
    // Wraps either function in one type, so that the tests hold both to the same expectations.
    FileCopy copy() const {
        if (GetParam() == 0) {
            return [](BufferedWriter& out, BufferedReader& in, std::uint64_t n) {
                return save_file_by_pieces(out, in, n);
            };
        }
        return [](BufferedWriter& out, BufferedReader& in, std::uint64_t n) {
            return save_file(out, in, n);
        };
    }
};

TEST_P(FileCopyTest, CopiesFromWhereTheStreamsStand) {
    test::Scratch scratch;
    const Bytes source = test::pattern(300000, 3);
    const std::string source_path = scratch.write("source", source);
    // The last row asks for more than is left: from 299000 only 1000 of the 5000 bytes exist.
    const struct {
        std::uint64_t skip;
        std::uint64_t count;
    } cases[] = {
        {0, 0},        {0, 2048}, {0, 2049}, {102, 300000 - 102}, {5, 70000}, {4096, 300000 - 4096},
        {299000, 5000}};
    // On ext4 a copy from off a page goes through the reader's buffer, one from a page start
    // through the kernel: both are among these.
    for (const auto& c : cases) {
        auto in_file = File::open_read(source_path);
        ASSERT_TRUE(in_file);
        BufferedReader in(*in_file);
        // Reading first means the copy does not start from an untouched reader. A skip up to 2048
        // is covered by this read alone; for 4096 it reads 2048 and the seek below goes on to the
        // absolute offset.
        ASSERT_TRUE(in.read(static_cast<std::size_t>(std::min<std::uint64_t>(c.skip, 2048))));
        if (c.skip > 2048) {
            ASSERT_TRUE(in.seek(c.skip));
        }
        auto out_file = ReplacementFile::create(scratch.path("copy"));
        ASSERT_TRUE(out_file);
        BufferedWriter out(out_file->file());
        const Bytes prefix = test::bytes_of("head");
        // Bytes written before the copy must end up in front of it, however the copy moves its
        // own.
        ASSERT_TRUE(out.write(prefix));

        auto copied = copy()(out, in, c.count);
        ASSERT_TRUE(copied);
        // No row skips beyond the end of the source, so this cannot wrap.
        const std::uint64_t available = source.size() - c.skip;
        const std::uint64_t expected = std::min(c.count, available);
        EXPECT_EQ(*copied, expected);
        // Both streams continue right after what was copied.
        auto next = in.read(1);
        ASSERT_TRUE(next);
        // After {0, 2048} the next byte must be source[2048]; a copy that reached the end leaves
        // an empty read.
        if (c.skip + expected < source.size()) {
            ASSERT_EQ(next->size(), 1u);
            EXPECT_EQ((*next)[0], source[c.skip + expected]);
        } else {
            EXPECT_TRUE(next->empty());
        }
        // Written after the copy, this shows that the writer's position moved past the copied
        // bytes.
        ASSERT_TRUE(out.write(test::bytes_of("tail")));
        // The flush has to come before the commit, so that bytes still in the writer's buffer are
        // in the file when it takes its final name.
        ASSERT_TRUE(out.flush());
        ASSERT_TRUE(out_file->commit());

        // Built independently of the copy: for the last row 4 + 1000 + 4 = 1008 bytes.
        Bytes wanted = prefix;
        wanted.insert(wanted.end(), source.begin() + static_cast<std::ptrdiff_t>(c.skip),
                      source.begin() + static_cast<std::ptrdiff_t>(c.skip + expected));
        const Bytes tail = test::bytes_of("tail");
        wanted.insert(wanted.end(), tail.begin(), tail.end());
        EXPECT_EQ(test::read_file(scratch.path("copy")), wanted) << c.skip << "+" << c.count;
    }
}

// The 2148 bytes are one full piece and 100 more, so the source ends inside the second piece asked
// for. Either copy must succeed with the short count.
TEST_P(FileCopyTest, ASourceThatEndsEarlyGivesAShortCount) {
    test::Scratch scratch;
    const Bytes source = test::pattern(2148);
    const std::string source_path = scratch.write("source", source);
    auto in_file = File::open_read(source_path);
    ASSERT_TRUE(in_file);
    BufferedReader in(*in_file);
    auto out_file = ReplacementFile::create(scratch.path("copy"));
    ASSERT_TRUE(out_file);
    BufferedWriter out(out_file->file());
    auto copied = copy()(out, in, 4096);
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, 2148u);
    ASSERT_TRUE(out.flush());
    ASSERT_TRUE(out_file->commit());
    EXPECT_EQ(test::read_file(scratch.path("copy")), source);
}

INSTANTIATE_TEST_SUITE_P(BothWays, FileCopyTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             // GoogleTest requires these names to be unique within the suite and
                             // made of letters, digits and underscores.
                             return info.param == 0 ? "PieceLoop" : "FileCopy";
                         });

// The source is 300 bytes longer than the buffer, so the steps cannot be served from a single
// fill.
TEST(BufferedReader, PeekLeavesTheBytesForTheNextRead) {
    test::Scratch scratch;
    const std::size_t size = BufferedReader::CAPACITY + 300;
    const Bytes source = test::pattern(size);
    auto file = File::open_read(scratch.write("source", source));
    ASSERT_TRUE(file);
    BufferedReader in(*file);
    // An ASSERT in here leaves the lambda only, not the test; it keeps std::equal from running
    // past the expected length.
    const auto expect_at = [&](std::span<const std::uint8_t> got, std::size_t offset,
                               std::size_t length) {
        ASSERT_EQ(got.size(), length);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin() + offset));
    };
    // (skip before, peek length, the length peek and read give)
    const struct {
        std::size_t skip;
        std::size_t peek;
        std::size_t given;
    } steps[] = {
        {0, 102, 102},                                // the head, then the whole run from its start
        {0, 2048, 2048},                              //
        {BufferedReader::CAPACITY - 2200, 200, 200},  // across a refill of the buffer
        {0, 1000, 150},                               // at the end: what is left
        {150, 10, 0},                                 // past the end: nothing
    };
    // Position in the source, moved by reads and not by peeks. With C for CAPACITY, the steps end
    // at 102, 2150, C + 150 (after a skip to C - 50), C + 300 and again C + 300.
    std::size_t at = 0;
    for (const auto& step : steps) {
        if (step.skip > 0) {
            // Clamped to what is left: the last step has nothing left to skip and reads 0 bytes.
            auto skipped = in.read(std::min(step.skip, size - at));
            ASSERT_TRUE(skipped);
            at += skipped->size();
        }
        auto peeked = in.peek(step.peek);
        ASSERT_TRUE(peeked);
        expect_at(*peeked, at, step.given);
        // A second peek must give the same bytes, and so must the read after it.
        auto again = in.peek(step.peek);
        ASSERT_TRUE(again);
        expect_at(*again, at, step.given);
        auto read = in.read(step.peek);
        ASSERT_TRUE(read);
        expect_at(*read, at, step.given);
        at += read->size();
    }
    EXPECT_EQ(at, size);
}

TEST(ReplacementFile, NothingIsLeftWhenDroppedUncommitted) {
    test::Scratch scratch;
    scratch.write("target", test::bytes_of("old"));
    {
        // The inner block ends this object's life without a commit, which is the case under test.
        auto replacement = ReplacementFile::create(scratch.path("target"));
        ASSERT_TRUE(replacement);
        ASSERT_TRUE(replacement->file().write_all(test::bytes_of("new bytes")));
    }
    // The old file is the sole entry: the dropped replacement left no temporary file beside it.
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"target"});
    EXPECT_EQ(test::read_file(scratch.path("target")), test::bytes_of("old"));
}

TEST(TemporaryName, StaysWithinTheLongestNameAndCutsNoCharacter) {
    const std::string long_ascii(250, 'a');
    std::string long_utf8;
    // Ends at exactly 250 bytes, 125 characters of two bytes each, so an odd cut such as 237 falls
    // inside a character.
    while (long_utf8.size() < 250) {
        long_utf8 += "\xC3\xA9";  // e with an acute accent, two bytes
    }
    const struct {
        std::string destination;
        std::string expected;
    } cases[] = {
        {"dir/update.img", "dir/.update.img.tolvane-42-7.tmp"},
        {"update.img", ".update.img.tolvane-42-7.tmp"},
        // 1 dot + 237 bytes of the name + 17 of the suffix = 255.
        {"dir/" + long_ascii, "dir/." + std::string(237, 'a') + ".tolvane-42-7.tmp"},
        // 237 would cut the 119th character in two: 236 bytes of it stay.
        {long_utf8, "." + long_utf8.substr(0, 236) + ".tolvane-42-7.tmp"},
    };
    for (const auto& c : cases) {
        // 42 and 7 become the numbers in the suffix, and 255 is the limit in bytes for the last
        // path component, not for the whole path.
        const std::string name = temporary_name_for(c.destination, "/", 42, 7, 255);
        EXPECT_EQ(name, c.expected) << c.destination;
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is
        // measured.
        EXPECT_LE(name.substr(name.rfind('/') + 1).size(), 255u) << c.destination;
    }
}

}  // namespace
}  // namespace tolvane
