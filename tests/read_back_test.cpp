// SPDX-License-Identifier: MIT
// The read-back digest of a file being written, on a second thread and on the writer's own:
// the same digest of the same bytes, with the writer's position left where it was.
#include "copy/read_back.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "copy/shared_extents.hpp"
#include "files/replacement_file.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"
#include "support/scratch.hpp"

namespace tolvane {
namespace {

using test::Bytes;
using Mode = ReadBackDigest::Mode;

class ReadBackTest : public testing::TestWithParam<Mode> {};

// Writes bytes in steps of step, telling the read-back after each.
void write_in_steps(File& file, ReadBackDigest& read_back, const Bytes& bytes, std::size_t step) {
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::size_t take = std::min(step, bytes.size() - at);
        ASSERT_TRUE(file.write_all(std::span(bytes).subspan(at, take)));
        read_back.advanced();
    }
}

TEST_P(ReadBackTest, DigestsWhatTheWriterWrote) {
    const struct {
        std::size_t size;
        std::size_t step;
    } cases[] = {
        {0, 1},
        {1, 1},
        {2048, 2048},
        {2049, 1000},
        {300000, 65536},
        {2 * READ_BACK_LAG + 3, 1024 * 1024},
        // All at once: the writer is far ahead of the reader when it first tells.
        {3 * READ_BACK_LAG, 3 * READ_BACK_LAG},
    };
    for (const auto& c : cases) {
        test::Scratch scratch;
        auto output = ReplacementFile::create(scratch.path("image"));
        ASSERT_TRUE(output);
        const Bytes bytes = test::pattern(c.size, 5);
        ReadBackDigest read_back(output->file(), c.size, GetParam());
        EXPECT_EQ(read_back.mode(), GetParam());
        write_in_steps(output->file(), read_back, bytes, c.step);
        auto digest = read_back.finish();
        ASSERT_TRUE(digest) << c.size;
        EXPECT_EQ(digest->hex, test::md5sum_of(bytes)) << c.size;
        EXPECT_EQ(digest->digested, c.size);
        auto at = output->file().position();
        ASSERT_TRUE(at);
        EXPECT_EQ(*at, c.size);
    }
}

// The last step a copy reported, to see that steps still reach the next observer.
struct LastStep final : PieceObserver {
    std::uint64_t done = 0;
    void advanced(std::uint64_t now) override { done = now; }
};

// By the kernel copy and by the piece loop, whose bytes reach the file only as its writer's
// buffer fills: the read-back is told only of what is in the file.
TEST_P(ReadBackTest, FollowsACopyIntoTheFile) {
    test::Scratch scratch;
    const Bytes source = test::pattern(3 * READ_BACK_LAG + 12345, 9);
    const std::string source_path = scratch.write("source", source);
    using Copy = StreamResult<std::uint64_t> (*)(BufferedWriter&, BufferedReader&, std::uint64_t,
                                                 PieceObserver*);
    for (const Copy copy : {Copy{save_file}, Copy{save_file_by_pieces}}) {
        auto in_file = File::open_read(source_path);
        ASSERT_TRUE(in_file);
        BufferedReader in(*in_file);
        auto output = ReplacementFile::create(scratch.path("image"));
        ASSERT_TRUE(output);
        const Bytes head = test::bytes_of("head");
        ReadBackDigest read_back(output->file(), head.size() + source.size(), GetParam());
        BufferedWriter out(output->file());
        ASSERT_TRUE(out.write(head));
        LastStep last;
        FollowWrites follow(read_back, &last);
        auto copied = copy(out, in, source.size(), &follow);
        ASSERT_TRUE(copied);
        EXPECT_EQ(*copied, source.size());
        EXPECT_EQ(last.done, source.size());
        ASSERT_TRUE(out.flush());
        auto digest = read_back.finish();
        ASSERT_TRUE(digest);
        Bytes image = head;
        image.insert(image.end(), source.begin(), source.end());
        EXPECT_EQ(digest->hex, test::md5sum_of(image));
        EXPECT_EQ(digest->digested, image.size());
    }
}

TEST_P(ReadBackTest, AFileShorterThanTheCountGivesAShortDigest) {
    test::Scratch scratch;
    auto output = ReplacementFile::create(scratch.path("image"));
    ASSERT_TRUE(output);
    const Bytes bytes = test::pattern(5000, 3);
    ReadBackDigest read_back(output->file(), 10000, GetParam());
    write_in_steps(output->file(), read_back, bytes, 2048);
    auto digest = read_back.finish();
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->digested, 5000u);
    EXPECT_EQ(digest->hex, test::md5sum_of(bytes));
}

// Bytes of the file shared with a source are digested from the source, whose pages are the
// cached ones. A source written after the sharing, in place or anew, holds blocks of its own
// then: the digest must still be of what the file holds.
TEST_P(ReadBackTest, DigestsTheFileWhereItSharesBlocksWithASourceChangedOrNot) {
    constexpr std::uint64_t BLOCK = 4096;
    const Bytes bytes = test::pattern(64 * BLOCK + 700, 7);
    const Bytes other = test::pattern(bytes.size(), 8);
    const std::uint64_t middle = 62 * BLOCK;
    const struct {
        std::string name;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"unchanged", [](const std::string&) {}},
        {"written in place",
         [&](const std::string& path) {
             std::FILE* file = std::fopen(path.c_str(), "r+b");
             ASSERT_NE(file, nullptr);
             ASSERT_EQ(std::fseek(file, 5 * BLOCK + 3, SEEK_SET), 0);
             ASSERT_EQ(std::fwrite(other.data(), 1, 100, file), 100u);
             ASSERT_EQ(std::fclose(file), 0);
         }},
        {"written anew", [&](const std::string& path) { test::write_file(path, other); }},
    };
    test::SkippedCases skipped;
    for (const auto kind : {test::SharingDisk::Kind::btrfs, test::SharingDisk::Kind::xfs}) {
        test::Scratch scratch;
        test::SharingDisk disk(scratch, kind);
        const std::string type = kind == test::SharingDisk::Kind::btrfs ? "btrfs" : "xfs";
        if (!disk.mounted()) {
            skipped.note(type, disk.reason());
            continue;
        }
        for (const auto& c : cases) {
            const std::string what = type + ", " + c.name;
            const std::string source_path = disk.path() + "/source";
            test::write_file(source_path, bytes);
            auto source = File::open_read(source_path);
            ASSERT_TRUE(source) << what;
            auto output = ReplacementFile::create(disk.path() + "/image");
            ASSERT_TRUE(output) << what;
            File& file = output->file();
            ReadBackDigest read_back(file, bytes.size(), GetParam());
            ASSERT_TRUE(file.write_all(std::span(bytes).first(BLOCK)));
            read_back.advanced();
            const ChangeStamp before = change_stamp(*source);
            auto shared = share_extents(*source, BLOCK, file, BLOCK, middle);
            ASSERT_TRUE(shared && *shared) << what;
            read_back.shared_from(*source, BLOCK, BLOCK, middle, before);
            c.change(source_path);  // before the reader is told of the run
            ASSERT_TRUE(file.seek(BLOCK + middle));
            ASSERT_TRUE(file.write_all(std::span(bytes).subspan(BLOCK + middle)));
            read_back.advanced();
            auto digest = read_back.finish();
            ASSERT_TRUE(digest) << what;
            EXPECT_EQ(digest->hex, test::md5sum_of(bytes)) << what;
            EXPECT_EQ(digest->digested, bytes.size()) << what;
        }
    }
    END_WITH_SKIPPED_CASES(skipped);
}

// A source changed after the sharing and then given its old blocks back by a clone, after the
// reader digested its changed pages: FIEMAP shows the very blocks the file shares, yet the
// pages read were other bytes. The digest must be of what the file holds.
TEST_P(ReadBackTest, DigestsTheFileWhenASourceChangedIsRestoredByAClone) {
    constexpr std::uint64_t BLOCK = 4096;
    constexpr std::uint64_t MIDDLE = 256 * BLOCK;
    // A tail longer than the lag: once it is written, the reader is past the middle.
    const Bytes bytes = test::pattern(BLOCK + MIDDLE + READ_BACK_LAG + 2 * MIDDLE + 300, 7);
    const Bytes change = test::pattern(64 * 1024, 9);
    test::SkippedCases skipped;
    for (const auto kind : {test::SharingDisk::Kind::btrfs, test::SharingDisk::Kind::xfs}) {
        test::Scratch scratch;
        test::SharingDisk disk(scratch, kind);
        const std::string type = kind == test::SharingDisk::Kind::btrfs ? "btrfs" : "xfs";
        if (!disk.mounted()) {
            skipped.note(type, disk.reason());
            continue;
        }
        const std::string source_path = disk.path() + "/source";
        test::write_file(source_path, bytes);
        ASSERT_EQ(test::run_command({"sync", source_path}).status, 0);
        // The old blocks, kept by a clone of the whole source.
        const std::string kept_path = disk.path() + "/kept";
        ASSERT_EQ(test::run_command({"cp", "--reflink=always", source_path, kept_path}).status, 0);
        // A stamp is kept only for a change time older than the clock's last tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto source = File::open_read(source_path);
        ASSERT_TRUE(source) << type;
        auto output = ReplacementFile::create(disk.path() + "/image");
        ASSERT_TRUE(output) << type;
        File& file = output->file();
        ReadBackDigest read_back(file, bytes.size(), GetParam());
        ASSERT_TRUE(file.write_all(std::span(bytes).first(BLOCK)));
        read_back.advanced();
        const ChangeStamp before = change_stamp(*source);
        EXPECT_TRUE(before.kept) << type;
        auto shared = share_extents(*source, BLOCK, file, BLOCK, MIDDLE);
        ASSERT_TRUE(shared && *shared) << type;
        read_back.shared_from(*source, BLOCK, BLOCK, MIDDLE, before);
        // 64 KiB of the shared run written, in the source's pages and on new blocks.
        const int writer = ::open(source_path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        const off_t changed_at = static_cast<off_t>(BLOCK + 16 * BLOCK);
        ASSERT_EQ(::pwrite(writer, change.data(), change.size(), changed_at),
                  static_cast<ssize_t>(change.size()));
        ASSERT_EQ(::fsync(writer), 0);
        ASSERT_TRUE(file.seek(BLOCK + MIDDLE));
        ASSERT_TRUE(file.write_all(std::span(bytes).subspan(BLOCK + MIDDLE)));
        read_back.advanced();  // returns once the reader is within the lag: past the middle
        // The old blocks cloned back over the change.
        const int kept = ::open(kept_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(kept, 0);
        file_clone_range range{};
        range.src_fd = kept;
        range.src_offset = static_cast<std::uint64_t>(changed_at);
        range.src_length = change.size();
        range.dest_offset = static_cast<std::uint64_t>(changed_at);
        ASSERT_EQ(::ioctl(writer, FICLONERANGE, &range), 0) << type;
        ::close(kept);
        ::close(writer);
        auto digest = read_back.finish();
        ASSERT_TRUE(digest) << type;
        EXPECT_EQ(digest->hex, test::md5sum_of(bytes)) << type;
        EXPECT_EQ(digest->digested, bytes.size()) << type;
    }
    END_WITH_SKIPPED_CASES(skipped);
}

// The comparison is of where the blocks are, not of how long the runs are: a source whose
// shared run was replaced by a clone of other blocks of the same length (shared too, with
// the file they came from) no longer holds the file's blocks, though its runs look the same.
TEST(SharedExtents, ARunReplacedByOtherSharedBlocksOfTheSameLengthIsNoLongerHeld) {
    constexpr std::uint64_t BLOCK = 4096;
    constexpr std::uint64_t MIDDLE = 64 * BLOCK;
    const Bytes bytes = test::pattern(BLOCK + MIDDLE + BLOCK, 3);
    test::SkippedCases skipped;
    for (const auto kind : {test::SharingDisk::Kind::btrfs, test::SharingDisk::Kind::xfs}) {
        test::Scratch scratch;
        test::SharingDisk disk(scratch, kind);
        const std::string type = kind == test::SharingDisk::Kind::btrfs ? "btrfs" : "xfs";
        if (!disk.mounted()) {
            skipped.note(type, disk.reason());
            continue;
        }
        const std::string source_path = disk.path() + "/source";
        const std::string other_path = disk.path() + "/other";
        test::write_file(source_path, bytes);
        test::write_file(other_path, bytes);  // the same bytes on blocks of their own
        ASSERT_EQ(test::run_command({"sync"}).status, 0);
        auto source = File::open_read(source_path);
        auto output = ReplacementFile::create(disk.path() + "/image");
        ASSERT_TRUE(source && output) << type;
        File& file = output->file();
        ASSERT_TRUE(file.write_all(bytes));
        auto shared = share_extents(*source, BLOCK, file, BLOCK, MIDDLE);
        ASSERT_TRUE(shared && *shared) << type;
        auto held = holds_shared_blocks(*source, BLOCK, file, BLOCK, MIDDLE);
        ASSERT_TRUE(held) << type;
        EXPECT_TRUE(*held) << type << ": just shared";
        const int writer = ::open(source_path.c_str(), O_WRONLY | O_CLOEXEC);
        const int other = ::open(other_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_GE(other, 0);
        file_clone_range range{};
        range.src_fd = other;
        range.src_offset = BLOCK;
        range.src_length = MIDDLE;
        range.dest_offset = BLOCK;
        ASSERT_EQ(::ioctl(writer, FICLONERANGE, &range), 0) << type;
        ::close(other);
        ::close(writer);
        held = holds_shared_blocks(*source, BLOCK, file, BLOCK, MIDDLE);
        ASSERT_TRUE(held) << type;
        EXPECT_FALSE(*held) << type << ": other blocks cloned in";
    }
    END_WITH_SKIPPED_CASES(skipped);
}

INSTANTIATE_TEST_SUITE_P(BothModes, ReadBackTest, testing::Values(Mode::overlapped, Mode::serial),
                         [](const testing::TestParamInfo<Mode>& info) {
                             return info.param == Mode::overlapped ? "overlapped" : "serial";
                         });

TEST(ReadBack, DroppedUnfinishedStopsItsReaderAndLeavesTheWriterAlone) {
    for (const std::size_t written : {std::size_t{0}, std::size_t{100000}}) {
        test::Scratch scratch;
        auto output = ReplacementFile::create(scratch.path("image"));
        ASSERT_TRUE(output);
        {
            // The reader waits for bytes that never come; dropping it must not hang.
            ReadBackDigest read_back(output->file(), 1000000, Mode::overlapped);
            write_in_steps(output->file(), read_back, test::pattern(written), 4096);
        }
        auto at = output->file().position();
        ASSERT_TRUE(at);
        EXPECT_EQ(*at, written);
    }
}

}  // namespace
}  // namespace tolvane
