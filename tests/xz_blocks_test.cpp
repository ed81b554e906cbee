// SPDX-License-Identifier: MIT
// xz images of several blocks, which the threaded decoder takes apart on every core: damage in
// a later block and a block header whose sizes lie are refused as corrupt data, with the
// output left as it was, and an interrupt while the decoder's threads are at work ends the
// run at once with nothing left behind. The streams are put together here, block by block,
// with liblzma's own encoders.
#include <dirent.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "format/update_head.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

struct XzBlock {
    Bytes bytes;  // header, compressed data, padding and check
    lzma_vli unpadded_size = 0;
    lzma_vli uncompressed_size = 0;
};

// One block at level 0 whose header records both its sizes, as threaded compressors write.
XzBlock xz_block(const Bytes& data) {
    lzma_options_lzma options{};
    EXPECT_FALSE(::lzma_lzma_preset(&options, 0));
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_block block{};
    block.version = 1;
    block.check = LZMA_CHECK_CRC32;
    block.filters = filters;
    XzBlock out;
    out.bytes.resize(::lzma_block_buffer_bound(data.size()));
    std::size_t size = 0;
    EXPECT_EQ(::lzma_block_buffer_encode(&block, nullptr, data.data(), data.size(),
                                         out.bytes.data(), &size, out.bytes.size()),
              LZMA_OK);
    out.bytes.resize(size);
    out.unpadded_size = ::lzma_block_unpadded_size(&block);
    out.uncompressed_size = block.uncompressed_size;
    return out;
}

// A stream of these blocks, in this order, with its index and footer.
Bytes xz_stream(const std::vector<const XzBlock*>& blocks) {
    lzma_stream_flags flags{};
    flags.version = 0;
    flags.check = LZMA_CHECK_CRC32;
    Bytes out(LZMA_STREAM_HEADER_SIZE);
    EXPECT_EQ(::lzma_stream_header_encode(&flags, out.data()), LZMA_OK);
    lzma_index* index = ::lzma_index_init(nullptr);
    for (const XzBlock* block : blocks) {
        out.insert(out.end(), block->bytes.begin(), block->bytes.end());
        EXPECT_EQ(
            ::lzma_index_append(index, nullptr, block->unpadded_size, block->uncompressed_size),
            LZMA_OK);
    }
    const std::size_t at = out.size();
    out.resize(at + ::lzma_index_size(index));
    std::size_t written = 0;
    EXPECT_EQ(::lzma_index_buffer_encode(index, out.data() + at, &written, out.size() - at),
              LZMA_OK);
    flags.backward_size = ::lzma_index_size(index);
    ::lzma_index_end(index, nullptr);
    const std::size_t footer = out.size();
    out.resize(footer + LZMA_STREAM_HEADER_SIZE);
    EXPECT_EQ(::lzma_stream_footer_encode(&flags, out.data() + footer), LZMA_OK);
    return out;
}

// An update image cut into blocks of block_size bytes.
std::vector<XzBlock> blocks_of(const Bytes& image, std::size_t block_size) {
    std::vector<XzBlock> blocks;
    for (std::size_t at = 0; at < image.size(); at += block_size) {
        const std::size_t end = std::min(image.size(), at + block_size);
        blocks.push_back(xz_block(Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
                                        image.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    return blocks;
}

std::vector<const XzBlock*> in_order(const std::vector<XzBlock>& blocks) {
    std::vector<const XzBlock*> order;
    for (const XzBlock& block : blocks) {
        order.push_back(&block);
    }
    return order;
}

// The block's header again, with the sizes it records changed by these amounts; the header's
// own check is right, so only the block's data can show the lie.
void lie_about_sizes(XzBlock& block, std::int64_t compressed_by, std::int64_t uncompressed_by) {
    std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters{};
    lzma_block header{};
    header.version = 1;
    header.check = LZMA_CHECK_CRC32;
    header.header_size = lzma_block_header_size_decode(block.bytes[0]);
    header.filters = filters.data();
    ASSERT_EQ(::lzma_block_header_decode(&header, nullptr, block.bytes.data()), LZMA_OK);
    const std::uint32_t size = header.header_size;
    header.compressed_size += static_cast<lzma_vli>(compressed_by);
    header.uncompressed_size += static_cast<lzma_vli>(uncompressed_by);
    ASSERT_EQ(::lzma_block_header_size(&header), LZMA_OK);
    ASSERT_EQ(header.header_size, size) << "the changed sizes need a header of another size";
    ASSERT_EQ(::lzma_block_header_encode(&header, block.bytes.data()), LZMA_OK);
    ::lzma_filters_free(filters.data(), nullptr);
}

std::vector<Bytes> pieces_in(const std::string& dir) {
    return {read_file(dir + "/boot.bin"), read_file(dir + "/firmware.img"),
            read_file(dir + "/md5.bin")};
}

TEST(XzBlocks, DamageInAnyBlockOrALyingSizeIsCorruptDataAndLeavesTheOutput) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    const std::string dir = scratch.dir().string();
    scratch.write("loader.bin", noise(70000, 7));
    Bytes os_image = android_package(136, 0x01020304);
    const Bytes rest = noise(900 * 1024, 11);
    os_image.insert(os_image.end(), rest.begin(), rest.end());
    scratch.write("os.img", os_image);
    ASSERT_EQ(run_shell("$TOLVANE pack --chip QV86 --loader loader.bin --os_image os.img "
                        "--output update.img >/dev/null",
                        dir)
                  .status,
              0);
    const Bytes image = read_file(scratch.path("update.img"));
    const std::vector<XzBlock> blocks = blocks_of(image, 128 * 1024);
    ASSERT_GE(blocks.size(), 6u);

    scratch.write("whole.xz", xz_stream(in_order(blocks)));
    std::filesystem::create_directory(scratch.path("whole"));
    const RunResult whole =
        run_shell("$TOLVANE unpack --update_image whole.xz --output whole", dir);
    ASSERT_EQ(whole.status, 0) << whole.out;
    const std::vector<Bytes> good = pieces_in(scratch.path("whole"));
    EXPECT_EQ(good[1].size() + good[0].size() + 32 + HEAD_SIZE, image.size());

    std::filesystem::create_directory(scratch.path("out"));
    scratch.write("out/boot.bin", bytes_of("old loader"));
    scratch.write("out/firmware.img", bytes_of("old OS image"));
    scratch.write("out/md5.bin", bytes_of("0123456789abcdef0123456789abcdef"));
    const std::vector<Bytes> old_pieces = pieces_in(scratch.path("out"));

    const struct {
        std::string name;
        std::size_t block;
        std::function<void(XzBlock&)> damage;
    } cases[] = {
        {"a damaged byte in the second block", 1,
         [](XzBlock& b) { b.bytes[b.bytes.size() / 2] ^= 0x55; }},
        {"a damaged byte in the last block but one", blocks.size() - 2,
         [](XzBlock& b) { b.bytes[b.bytes.size() / 2] ^= 0x55; }},
        {"a damaged check of the last block", blocks.size() - 1,
         [](XzBlock& b) { b.bytes.back() ^= 0x01; }},
        {"a later block whose header records one byte more", 4,
         [](XzBlock& b) { lie_about_sizes(b, 0, 1); }},
        {"a later block whose header records one byte less", 4,
         [](XzBlock& b) { lie_about_sizes(b, 0, -1); }},
        {"a later block whose header records a shorter compressed size", 3,
         [](XzBlock& b) { lie_about_sizes(b, -1, 0); }},
    };
    for (const auto& c : cases) {
        std::vector<XzBlock> damaged = blocks;
        c.damage(damaged[c.block]);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        scratch.write("damaged.xz", xz_stream(in_order(damaged)));
        for (const std::string& how : {std::string("damaged.xz"), std::string("- < damaged.xz")}) {
            const std::string shown = how == "damaged.xz" ? "damaged.xz" : "-";
            const RunResult unpacked =
                run_shell("$TOLVANE unpack --update_image " + how + " --output out", dir);
            EXPECT_EQ(unpacked.status, 1) << c.name;
            EXPECT_TRUE(unpacked.out.ends_with("cannot read " + shown + ": corrupt xz data\n"))
                << c.name << "\n"
                << unpacked.out;
            EXPECT_EQ(pieces_in(scratch.path("out")), old_pieces) << c.name;
            const RunResult info = run_shell("$TOLVANE info --update_image " + how, dir);
            EXPECT_EQ(info.status, 1) << c.name;
            EXPECT_EQ(info.out, "cannot read " + shown + ": corrupt xz data\n") << c.name;
        }
        EXPECT_EQ(Scratch::entries_of(scratch.path("out")),
                  (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin"}))
            << c.name;
    }
}

// The threads of the process, from /proc.
std::size_t threads_of(int pid) {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* entry = ::readdir(tasks)) {
            count += entry->d_name[0] != '.';
        }
        ::closedir(tasks);
    }
    return count;
}

// An image of 3 GiB whose OS image is 48 blocks of 64 MiB of zeros: each block is encoded
// once and repeated, so that the stream is small and quick to make, and its decoding keeps
// every thread at work for a while.
Bytes large_stream() {
    ImageParts parts;
    parts.loader = noise(1000, 3);
    parts.os_image = {};
    UpdateHead head = head_for(parts);
    constexpr std::uint64_t BLOCK = 64ull << 20;
    constexpr std::uint64_t BLOCKS = 48;
    head.os_image_size_low = static_cast<std::uint32_t>(BLOCK * BLOCKS);
    // The head and the loader; the OS image follows in blocks of its own.
    const Bytes start = image_bytes(head, ImageParts{parts.loader, {}, {}});
    static const XzBlock first = xz_block(start);
    static const XzBlock zeros = xz_block(Bytes(BLOCK));
    static const XzBlock trailer = xz_block(bytes_of("0123456789abcdef0123456789abcdef"));
    std::vector<const XzBlock*> order{&first};
    for (std::uint64_t i = 0; i < BLOCKS; ++i) {
        order.push_back(&zeros);
    }
    order.push_back(&trailer);
    return xz_stream(order);
}

TEST(XzBlocks, AnInterruptWhileTheThreadsDecodeEndsTheRunAndLeavesNothing) {
    SKIP_UNLESS_POSIX_TOOL();
    if (std::thread::hardware_concurrency() < 2) {
        GTEST_SKIP() << "one processor: the decoder runs no threads of its own";
    }
    Scratch scratch;
    scratch.write("large.xz", large_stream());
    std::filesystem::create_directory(scratch.path("out"));
    for (const bool unpack : {false, true}) {
        std::vector<std::string> args = {unpack ? "unpack" : "info", "--update_image", "large.xz"};
        if (unpack) {
            args.insert(args.end(), {"--output", "out"});
        }
        RunningTool tool(args, scratch.dir().string());
        ASSERT_TRUE(tool.started());
        // The reader's thread and the decoder's own, beside the main thread.
        std::size_t threads = 0;
        for (int i = 0; i < 500 && threads < 4; ++i) {
            std::this_thread::sleep_for(2ms);
            threads = threads_of(tool.pid());
        }
        EXPECT_GE(threads, 4u) << args[0];
        const auto interrupted = std::chrono::steady_clock::now();
        tool.signal(SIGINT);
        const RunResult result = tool.wait();
        EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 2s) << args[0];
        EXPECT_EQ(result.status, 128 + SIGINT) << args[0] << "\n" << result.out;
        EXPECT_TRUE(Scratch::entries_of(scratch.path("out")).empty()) << args[0];
    }
}

}  // namespace
}  // namespace tolvane::test
