// SPDX-License-Identifier: MIT
// Recognising compressed images by their first bytes, and reading them back through
// StreamReader: every piece size gives the same bytes, and a cut, a damaged byte or a byte
// behind the data is an error. The compressed fixtures come from the libraries' own encoders.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "copy/image_source.hpp"
#include "files/decoders.hpp"
#include "support/scratch.hpp"

namespace tolvane::test {
namespace {

// Compresses in a single deflate call: the buffer is large enough for the whole result, so
// Z_FINISH must come back with Z_STREAM_END. Any other result means the fixture itself is
// incomplete.
Bytes gzip_of(const Bytes& data) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper. Without it the data would not start with 1F 8B and would not be recognised as gzip.
    EXPECT_EQ(::deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound is asked for after deflateInit2, since it depends on the settings held in the
    // stream.
    Bytes out(::deflateBound(&stream, data.size()) + 64);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(::deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cuts off the unused end of the buffer, whose zero bytes would otherwise count as data behind
    // the gzip member.
    out.resize(stream.total_out);
    ::deflateEnd(&stream);
    return out;
}

Bytes xz_of(const Bytes& data) {
    Bytes out(::lzma_stream_buffer_bound(data.size()));
    // The encoder takes this as the position to write at and moves it on by what it wrote, so it
    // has to start at 0 and ends up as the length of the stream.
    std::size_t size = 0;
    EXPECT_EQ(::lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(),
                                        out.data(), &size, out.size()),
              LZMA_OK);
    out.resize(size);
    return out;
}

// Makes one complete frame. The checksum is switched on because the library leaves it off by
// default, and a changed byte in a block stored as is would then decode without an error.
Bytes zstd_of(const Bytes& data) {
    ZSTD_CCtx* context = ::ZSTD_createCCtx();
    ::ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    Bytes out(::ZSTD_compressBound(data.size()));
    const std::size_t size =
        ::ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
    ::ZSTD_freeCCtx(context);
    EXPECT_FALSE(::ZSTD_isError(size));
    out.resize(size);
    return out;
}

// Half noise, half repetition: both stored and compressed blocks, over several buffers.
Bytes sample(std::size_t size) {
    Bytes bytes = pattern(size, 3);
    // A fixed start value gives the same bytes on every run, so a failure can be repeated.
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < size / 2; ++i) {
        // The multiplication wraps modulo 2^32, which is defined for unsigned numbers. The top
        // byte is taken because the low bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// The first argument is taken by value, so the caller's bytes stay as they are and the same
// fixture can be passed as both arguments.
Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// After a failure, bytes still holds what was read before it. A default error_code means no error,
// and compression stays none if the image could not even be opened.
struct ReadBack {
    Bytes bytes;
    Compression compression = Compression::none;
    std::error_code error;
};

ReadBack read_back(const std::string& path, std::size_t piece) {
    ReadBack result;
    auto source = ImageSource::open(path);
    if (!source) {
        result.error = source.error();
        return result;
    }
    result.compression = (*source)->compression();
    for (;;) {
        auto got = (*source)->read(piece);
        if (!got) {
            result.error = got.error();
            return result;
        }
        if (got->empty()) {
            return result;
        }
        result.bytes.insert(result.bytes.end(), got->begin(), got->end());
    }
}

TEST(Decompress, FormatsAreRecognisedByTheirFirstBytes) {
    // The .lzma rows follow its 13-byte header. 0x5D is 93 = (2 * 5 + 0) * 9 + 3, which gives
    // pb=2, lp=0, lc=3; the largest valid value is 224, so 0xE1 (225) is refused. The dictionary
    // size is little-endian: 0x00C00000 is 12 MiB, 2^23 + 2^22, while 9 MiB is neither a power of
    // two nor the sum of two neighbouring ones. In the 256 GiB row, 0x40 is the fifth byte of the
    // size: 64 * 2^32.
    const struct {
        Bytes first;
        Compression compression;
    } cases[] = {
        {{0x1F, 0x8B, 0x08, 0x00}, Compression::gzip},
        {{0x1F, 0x8B, 0x07}, Compression::none},  // no deflate member
        {{0xFD, '7', 'z', 'X', 'Z', 0x00}, Compression::xz},
        {{0xFD, '7', 'z', 'X', 'Z'}, Compression::none},  // too short to tell
        {{0x28, 0xB5, 0x2F, 0xFD}, Compression::zstd},
        {{0x5E, 0x2A, 0x4D, 0x18}, Compression::zstd},  // a skippable frame
        {{'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}, Compression::bzip2},
        {{'B', 'Z', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90}, Compression::bzip2},  // empty
        {{'B', 'Z', 'h', '0', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}, Compression::none},
        {{'B', 'Z', 'h', '9', 'x', 'x', 'x', 'x', 'x', 'x'}, Compression::none},
        {{0x04, 0x22, 0x4D, 0x18}, Compression::lz4},
        // .lzma: lc=3 lp=0 pb=2, an 8 MiB dictionary, the size unknown or given.
        {{0x5D, 0, 0, 0x80, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Compression::lzma},
        {{0x5D, 0, 0, 0x80, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}, Compression::lzma},
        {{0x5D, 0, 0, 0xC0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}, Compression::lzma},  // 12 MiB
        {{0x5D, 0, 0, 0x90, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}, Compression::none},  // 9 MiB
        {{0xE1, 0, 0, 0x80, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}, Compression::none},  // no lc/lp/pb
        {{0x5D, 0, 0, 0x80, 0, 0, 0, 0, 0, 0x40, 0, 0, 0}, Compression::none},  // 256 GiB
        {{0x5D, 0, 0, 0x80, 0}, Compression::none},                             // too short to tell
        {{'Q', 'V', 'F', 'W', 0x66, 0x00}, Compression::none},
        {{}, Compression::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_compression(c.first), c.compression) << compression_name(c.compression);
    }
}

TEST(Decompress, EveryPieceSizeReadsTheSameBytes) {
    const Bytes data = sample(700 * 1024 + 3);
    const struct {
        Compression compression;
        Bytes compressed;
    } formats[] = {
        {Compression::none, data},
        {Compression::gzip, gzip_of(data)},
        {Compression::xz, xz_of(data)},
        {Compression::zstd, zstd_of(data)},
        // Concatenated members, streams and frames read as one.
        {Compression::gzip, joined(gzip_of(Bytes(data.begin(), data.begin() + 1000)),
                                   gzip_of(Bytes(data.begin() + 1000, data.end())))},
        {Compression::xz, joined(xz_of(Bytes(data.begin(), data.begin() + 1000)),
                                 xz_of(Bytes(data.begin() + 1000, data.end())))},
        {Compression::zstd, joined(zstd_of(Bytes(data.begin(), data.begin() + 1000)),
                                   zstd_of(Bytes(data.begin() + 1000, data.end())))},
        // Stream padding, zero bytes in fours, between and behind xz streams, as xz reads it.
        {Compression::xz, joined(joined(xz_of(Bytes(data.begin(), data.begin() + 1000)), Bytes(8)),
                                 joined(xz_of(Bytes(data.begin() + 1000, data.end())), Bytes(4)))},
    };
    Scratch scratch;
    for (const auto& f : formats) {
        const std::string path = scratch.write("image", f.compressed);
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{2048}, std::size_t{300000}}) {
            // A regular file that is not compressed is read in place, not as a stream.
            if (f.compression == Compression::none) {
                auto source = ImageSource::open(path);
                ASSERT_TRUE(source);
                EXPECT_TRUE((*source)->seekable());
                EXPECT_EQ((*source)->size(), data.size());
            }
            const ReadBack got = read_back(path, piece);
            EXPECT_FALSE(got.error)
                << compression_name(f.compression) << " " << piece << ": " << got.error.message();
            EXPECT_EQ(got.compression, f.compression);
            EXPECT_TRUE(got.bytes == data) << compression_name(f.compression) << " " << piece;
        }
    }
}

TEST(Decompress, CutDamagedOrFollowedDataIsAnError) {
    const Bytes data = sample(300 * 1024);
    Scratch scratch;
    for (const auto& [compression, compressed] :
         {std::pair{Compression::gzip, gzip_of(data)}, std::pair{Compression::xz, xz_of(data)},
          std::pair{Compression::zstd, zstd_of(data)}}) {
        const std::string name(compression_name(compression));
        // The shortest cut still leaves enough bytes to recognise each format. The longest takes
        // only the last byte: all of the data can be decoded by then, and just the incomplete gzip
        // trailer, xz footer or zstd checksum shows that something is missing.
        for (const std::size_t cut :
             {std::size_t{10}, std::size_t{1000}, compressed.size() / 2, compressed.size() - 1}) {
            scratch.write("image", Bytes(compressed.begin(),
                                         compressed.begin() + static_cast<std::ptrdiff_t>(cut)));
            EXPECT_EQ(read_back(scratch.path("image"), 2048).error,
                      decode_error(compression, DecodeFault::truncated))
                << name << " cut at " << cut;
        }
        Bytes damaged = compressed;
        // The xor changes the byte whatever its value was. A third of the way in lies within the
        // noise, which hardly shrinks and so makes up at least about half of the compressed data.
        damaged[damaged.size() / 3] ^= 0x55;
        scratch.write("image", damaged);
        EXPECT_EQ(read_back(scratch.path("image"), 2048).error,
                  decode_error(compression, DecodeFault::corrupt))
            << name;
        // Zero bytes behind an xz stream are stream padding, which the next test reads.
        const Bytes zeros =
            compression == Compression::xz ? Bytes{0, 0, 0, 0, 'x'} : Bytes{0, 0, 0, 0};
        // For xz the four zero bytes alone would be valid padding, so an x follows them to make
        // other data of it. None of these endings begins another member, stream or frame, which
        // would be read on as in the test above.
        for (const Bytes& behind : {Bytes{'x'}, Bytes{'\n'}, zeros, pattern(100)}) {
            scratch.write("image", joined(compressed, behind));
            EXPECT_EQ(read_back(scratch.path("image"), 2048).error,
                      decode_error(compression, DecodeFault::trailing_data))
                << name << " followed by " << behind.size() << " bytes";
        }
    }
}

TEST(Decompress, XzStreamPaddingThatIsNoMultipleOfFourIsCorrupt) {
    const Bytes data = sample(5000);
    const Bytes stream = xz_of(data);
    Scratch scratch;
    // Six is there besides one and three because it is more than one group of four: a reader that
    // takes four zeros and then looks no further would miss the two left over.
    for (const std::size_t zeros : {std::size_t{1}, std::size_t{3}, std::size_t{6}}) {
        // Both streams are intact, so the number of zeros between them is the only thing wrong.
        scratch.write("image", joined(joined(stream, Bytes(zeros)), stream));
        EXPECT_EQ(read_back(scratch.path("image"), 2048).error,
                  decode_error(Compression::xz, DecodeFault::corrupt))
            << zeros << " zero bytes between two streams";
        scratch.write("image", joined(stream, Bytes(zeros)));
        EXPECT_EQ(read_back(scratch.path("image"), 2048).error,
                  decode_error(Compression::xz, DecodeFault::corrupt))
            << zeros << " zero bytes at the end";
    }
}

TEST(Decompress, AWindowBeyondTheMemoryLimitIsRefused) {
    // Compressed as a stream of unknown size, the frame keeps its 256 MiB window.
    ZSTD_CCtx* context = ::ZSTD_createCCtx();
    ::ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 28);
    // The data is tiny on purpose. What gets refused is the window the frame header announces,
    // 2^28 bytes or 256 MiB against a limit of 128 MiB, and not the amount of data.
    const Bytes data = sample(10000);
    Bytes out(::ZSTD_compressBound(data.size()) + 64);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer put{out.data(), out.size(), 0};
    ::ZSTD_compressStream2(context, &put, &in, ZSTD_e_continue);
    // The frame is ended by a second call with no input. Had the first call ended it, the library
    // would have known the size of the data by then and made the window smaller to fit.
    ZSTD_inBuffer none{nullptr, 0, 0};
    // Zero means the frame is finished and fully written out; any other value would mean that
    // bytes are still waiting inside the encoder.
    EXPECT_EQ(::ZSTD_compressStream2(context, &put, &none, ZSTD_e_end), 0u);
    ::ZSTD_freeCCtx(context);
    out.resize(put.pos);
    Scratch scratch;
    scratch.write("image", out);
    EXPECT_EQ(read_back(scratch.path("image"), 2048).error,
              decode_error(Compression::zstd, DecodeFault::too_much_memory));
}

// Decodes compressed through decoder as the stream reader does, the input given `chunk` bytes
// at a time: the bytes, or the reason it stopped.
std::pair<Bytes, std::error_code> decode_through(Decoder& decoder, const Bytes& compressed,
                                                 std::size_t chunk) {
    Bytes bytes;
    std::size_t begin = 0;
    std::size_t end = 0;
    Bytes run(128 * 1024);
    for (;;) {
        if (begin == end && end < compressed.size()) {
            end = std::min(compressed.size(), end + chunk);
        }
        const bool ended = end == compressed.size();
        auto step = decoder.decode(std::span(compressed).subspan(begin, end - begin), run, ended);
        if (!step) {
            return {bytes, step.error()};
        }
        begin += step->consumed;
        bytes.insert(bytes.end(), run.begin(),
                     run.begin() + static_cast<std::ptrdiff_t>(step->produced));
        if (step->consumed > 0 || step->produced > 0) {
            continue;
        }
        if (!ended) {
            end = std::min(compressed.size(), end + chunk);
            continue;
        }
        if (begin == end) {
            return {bytes, decoder.complete()
                               ? std::error_code()
                               : decode_error(Compression::gzip, DecodeFault::truncated)};
        }
        return {bytes, decode_error(Compression::gzip, DecodeFault::corrupt)};
    }
}

using Cases = std::vector<std::pair<std::string, Bytes>>;

// The named cases, and each of whole cut at points and damaged at bytes all along.
Cases with_cuts_and_damage(Cases cases, const Bytes& whole) {
    for (std::size_t cut = 0; cut < whole.size(); cut += whole.size() / 23 + 1) {
        cases.push_back({"cut at " + std::to_string(cut),
                         Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut))});
    }
    for (std::size_t at = 0; at < whole.size(); at += whole.size() / 41 + 1) {
        Bytes damaged = whole;
        damaged[at] ^= static_cast<std::uint8_t>(1U << (at % 8));
        cases.push_back({"damaged at " + std::to_string(at), damaged});
    }
    return cases;
}

// The build's decoder gives what the reference decoder gives, byte for byte and reason for
// reason, whatever pieces the input comes in.
void expect_as_reference(Compression compression, std::unique_ptr<Decoder> (*reference)(),
                         const Cases& cases) {
    for (const auto& [name, compressed] : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
            if (chunk == 1 && compressed.size() > 20000) {
                continue;  // one byte at a time only where it is quick
            }
            auto made = make_decoder(compression);
            ASSERT_TRUE(made);
            (*made)->grant_memory((*made)->memory_need(compressed).most);
            const auto got = decode_through(**made, compressed, chunk);
            const auto one = reference();
            ASSERT_TRUE(one);
            const auto expected = decode_through(*one, compressed, chunk);
            EXPECT_EQ(got.second, expected.second)
                << name << ", pieces of " << chunk << ": " << got.second.message() << " against "
                << expected.second.message();
            if (!expected.second) {
                EXPECT_TRUE(got.first == expected.first) << name;
            }
        }
    }
}

// A build with ISA-L decodes gzip with it; zlib's decoder is what it must match: members one
// after another, other bytes behind them, a wrong CRC-32 or length, a cut or a damaged byte
// anywhere.
TEST(Decompress, TheGzipDecoderGivesWhatZlibGives) {
    const Bytes data = sample(300 * 1024);
    const Bytes one = gzip_of(data);
    const Bytes two = joined(gzip_of(Bytes(data.begin(), data.begin() + 1000)),
                             gzip_of(Bytes(data.begin() + 1000, data.end())));
    Cases cases = {
        {"one member", one},
        {"two members", two},
        {"an empty member behind", joined(one, gzip_of({}))},
    };
    for (const Bytes& behind :
         {Bytes{'x'}, Bytes{0x1F}, Bytes{0x1F, 0x8B}, Bytes{0x1F, 0x8B, 0x07},
          Bytes{0x1F, 0x8B, 0x08}, Bytes{0x1F, 0x8B, 0x08, 0xE0, 0, 0, 0, 0, 0, 3}, Bytes(8, 0)}) {
        cases.push_back(
            {"followed by " + std::to_string(behind.size()) + " bytes", joined(one, behind)});
    }
    for (const std::size_t back : {std::size_t{1}, std::size_t{5}, std::size_t{8}}) {
        Bytes wrong = one;
        wrong[wrong.size() - back] ^= 0x01;  // the length, then the CRC-32
        cases.push_back({"a wrong trailer byte " + std::to_string(back) + " from the end", wrong});
    }
    expect_as_reference(Compression::gzip, make_zlib_gzip_decoder,
                        with_cuts_and_damage(cases, two));
}

// xz of blocks whose headers record their sizes, as threaded compressors write them.
Bytes xz_of_blocks(const Bytes& data) {
    lzma_mt options{};
    options.threads = 2;
    options.block_size = 64 * 1024;
    options.preset = 1;
    options.check = LZMA_CHECK_CRC64;
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(::lzma_stream_encoder_mt(&stream, &options), LZMA_OK);
    Bytes out(::lzma_stream_buffer_bound(data.size()));
    stream.next_in = data.data();
    stream.avail_in = data.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    EXPECT_EQ(::lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(stream.total_out);
    ::lzma_end(&stream);
    return out;
}

// The threaded xz decoder gives what the one on the calling thread gives (the page's): streams
// of many blocks one after another, padding, other bytes behind them, a cut or a damaged byte
// anywhere.
TEST(Decompress, TheThreadedXzDecoderGivesWhatOneThreadGives) {
    const Bytes data = sample(300 * 1024);
    const Bytes blocks = xz_of_blocks(data);
    const Bytes two = joined(blocks, xz_of_blocks(Bytes(data.begin(), data.begin() + 1000)));
    Cases cases = {
        {"one stream of blocks", blocks},
        {"two streams", two},
        {"one stream of one block", xz_of(data)},
        {"padding of four", joined(blocks, Bytes(4, 0))},
        {"padding of three", joined(blocks, Bytes(3, 0))},
        {"followed by a byte", joined(blocks, Bytes{'x'})},
        {"followed by half a magic number", joined(blocks, Bytes{0xFD, '7', 'z'})},
    };
    expect_as_reference(Compression::xz, make_xz_decoder, with_cuts_and_damage(cases, two));
}

// Fixes the exact wording, which the stream tests also expect at the end of the tool's last line,
// behind "cannot read" and the name of the image.
TEST(Decompress, TheReasonsNameTheFormat) {
    EXPECT_EQ(decode_error(Compression::zstd, DecodeFault::corrupt).message(), "corrupt zstd data");
    EXPECT_EQ(decode_error(Compression::gzip, DecodeFault::truncated).message(),
              "the gzip data is truncated");
    EXPECT_EQ(decode_error(Compression::xz, DecodeFault::trailing_data).message(),
              "other data follows the end of the xz data");
    EXPECT_EQ(decode_error(Compression::xz, DecodeFault::too_much_memory).message(),
              "the xz data needs more than 128 MiB of memory to decode");
    EXPECT_EQ(decode_error(Compression::gzip, DecodeFault::unsupported).message(),
              "this build of tolvane reads no gzip images");
}

}  // namespace
}  // namespace tolvane::test
