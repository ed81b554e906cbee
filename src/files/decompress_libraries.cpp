// SPDX-License-Identifier: MIT
// The decoders, from the libraries that define the formats: zlib for gzip, liblzma for xz and
// the legacy .lzma, libzstd for zstd, libbz2 for bzip2 and liblz4 for lz4 frames (these two
// where the build found them). Nothing here decodes a byte by itself.
#include <lzma.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // the memory a frame needs, from its header
#include <zstd.h>
#include <zstd_errors.h>

#if defined(TOLVANE_LZ4)
#include <lz4frame.h>
#endif
#if defined(TOLVANE_ISAL)
#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "files/decompress.hpp"
#if defined(TOLVANE_BZIP2)
#include "files/decompress_bzip2.hpp"
#endif
#include "jobs/threads.hpp"

namespace tolvane {
namespace {

// zlib counts in 32-bit units; the buffers handed over are far smaller than that.
uInt zlib_count(std::size_t size) {
    return static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
}

class GzipDecoder final : public Decoder {
  public:
    GzipDecoder() {
        // 16 + 15: a gzip wrapper (its CRC-32 and length are checked) and the largest window.
        ready_ = ::inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipDecoder() override {
        if (ready_) {
            ::inflateEnd(&stream_);
        }
    }
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool input_ended) override {
        if (!ready_) {
            return std::unexpected(decode_error(Compression::gzip, DecodeFault::out_of_memory));
        }
        DecodeStep step;
        while (step.produced < output.size() && (step.consumed < input.size() || !between_)) {
            const bool at_boundary = between_;
            if (at_boundary && members_ > 0) {
                // Another member may follow; anything else behind a member is refused.
                const auto rest = input.subspan(step.consumed);
                const std::size_t known = std::min<std::size_t>(rest.size(), 2);
                const bool magic = (known < 1 || rest[0] == 0x1F) && (known < 2 || rest[1] == 0x8B);
                if (!magic || (known < 2 && input_ended)) {
                    return std::unexpected(
                        decode_error(Compression::gzip, DecodeFault::trailing_data));
                }
                if (known < 2) {
                    break;  // wait for the rest of the magic number
                }
            }
            stream_.next_in = const_cast<Bytef*>(input.data() + step.consumed);
            stream_.avail_in = zlib_count(input.size() - step.consumed);
            stream_.next_out = output.data() + step.produced;
            stream_.avail_out = zlib_count(output.size() - step.produced);
            const int result = ::inflate(&stream_, Z_NO_FLUSH);
            const std::size_t took = input.size() - step.consumed - stream_.avail_in;
            const std::size_t gave = output.size() - step.produced - stream_.avail_out;
            step.consumed += took;
            step.produced += gave;
            if (took > 0 || gave > 0) {
                between_ = false;
            }
            if (result == Z_STREAM_END) {
                // One member ends; another may follow, as gzip writes for concatenated files.
                members_ += 1;
                between_ = true;
                ::inflateReset(&stream_);
                continue;
            }
            if (result == Z_BUF_ERROR) {
                break;  // no progress without more input
            }
            if (result == Z_MEM_ERROR) {
                return std::unexpected(decode_error(Compression::gzip, DecodeFault::out_of_memory));
            }
            if (result != Z_OK) {
                // Bytes behind a complete member that do not start another one.
                const bool behind_member = members_ > 0 && at_boundary;
                return std::unexpected(
                    decode_error(Compression::gzip, behind_member ? DecodeFault::trailing_data
                                                                  : DecodeFault::corrupt));
            }
            if (took == 0 && gave == 0) {
                break;
            }
        }
        return step;
    }

    bool complete() const override { return members_ > 0 && between_; }

    DecoderMemory memory_need(std::span<const std::uint8_t>) const override {
        return {GZIP_MEMORY, GZIP_MEMORY};
    }

  private:
    // The inflate state and its 32 KiB window.
    static constexpr std::uint64_t GZIP_MEMORY = 64 * 1024;
    z_stream stream_{};
    bool ready_ = false;
    bool between_ = true;  // at the start of the input or just after a member
    unsigned long long members_ = 0;
};

#if defined(TOLVANE_ISAL)
// ISA-L's inflate, loaded when the first gzip image is read: nothing links it, so a static
// program and a host without it build and run as before, and decode gzip with zlib.
struct IsalInflate {
    void (*init)(inflate_state*) = nullptr;
    int (*inflate)(inflate_state*) = nullptr;
};

const IsalInflate* isal_inflate_functions() {
    static const IsalInflate functions = [] {
        IsalInflate found;
        void* library = ::dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr) {
            found.init =
                reinterpret_cast<void (*)(inflate_state*)>(::dlsym(library, "isal_inflate_init"));
            found.inflate =
                reinterpret_cast<int (*)(inflate_state*)>(::dlsym(library, "isal_inflate"));
        }
        return found.init != nullptr && found.inflate != nullptr ? found : IsalInflate{};
    }();
    return functions.inflate != nullptr ? &functions : nullptr;
}

// gzip members decoded by ISA-L's inflate, which is two to three times as fast as zlib's on
// the processors it is built for, read as the zlib decoder above reads them: members one after
// another, and anything else behind a member refused. It checks each member's CRC-32 and length
// as zlib does.
class IsalGzipDecoder final : public Decoder {
  public:
    explicit IsalGzipDecoder(const IsalInflate& isal) : isal_(isal) { start_member(); }

    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool input_ended) override {
        DecodeStep step;
        while (step.produced < output.size() && (step.consumed < input.size() || !between_)) {
            const bool at_boundary = between_;
            const auto rest = input.subspan(step.consumed);
            if (at_boundary && members_ > 0) {
                // Another member may follow; anything else behind a member is refused.
                const std::size_t known = std::min<std::size_t>(rest.size(), 2);
                const bool magic = (known < 1 || rest[0] == 0x1F) && (known < 2 || rest[1] == 0x8B);
                if (!magic || (known < 2 && input_ended)) {
                    return std::unexpected(
                        decode_error(Compression::gzip, DecodeFault::trailing_data));
                }
                if (known < 2) {
                    break;  // wait for the rest of the magic number
                }
            }
            if (at_boundary) {
                // zlib refuses a header with flags that no version of gzip defines, where ISA-L
                // reads on: judged here, before the header goes in.
                if (rest.size() < 4 && !input_ended) {
                    break;
                }
                if (rest.size() >= 4 && (rest[3] & 0xE0) != 0) {
                    return std::unexpected(
                        decode_error(Compression::gzip, members_ > 0 ? DecodeFault::trailing_data
                                                                     : DecodeFault::corrupt));
                }
            }
            state_.next_in = const_cast<std::uint8_t*>(input.data() + step.consumed);
            state_.avail_in = zlib_count(input.size() - step.consumed);
            state_.next_out = output.data() + step.produced;
            state_.avail_out = zlib_count(output.size() - step.produced);
            const int result = isal_.inflate(&state_);
            const std::size_t took = input.size() - step.consumed - state_.avail_in;
            const std::size_t gave = output.size() - step.produced - state_.avail_out;
            step.consumed += took;
            step.produced += gave;
            if (took > 0 || gave > 0) {
                between_ = false;
            }
            if (result != ISAL_DECOMP_OK) {
                // A header that is no gzip member's, behind a complete member, is other data.
                const bool wrapper =
                    result == ISAL_INVALID_WRAPPER || result == ISAL_UNSUPPORTED_METHOD;
                return std::unexpected(
                    decode_error(Compression::gzip, wrapper && members_ > 0 && at_boundary
                                                        ? DecodeFault::trailing_data
                                                        : DecodeFault::corrupt));
            }
            if (state_.block_state == ISAL_BLOCK_FINISH) {
                // One member ends; another may follow, as gzip writes for concatenated files.
                members_ += 1;
                between_ = true;
                start_member();
                continue;
            }
            if (took == 0 && gave == 0) {
                break;  // no progress without more input
            }
        }
        return step;
    }

    bool complete() const override { return members_ > 0 && between_; }

    DecoderMemory memory_need(std::span<const std::uint8_t>) const override {
        return {ISAL_GZIP_MEMORY, ISAL_GZIP_MEMORY};
    }

  private:
    // The inflate state, its Huffman tables and its 64 KiB of history, held in the decoder.
    static constexpr std::uint64_t ISAL_GZIP_MEMORY = sizeof(inflate_state) + 4096;

    void start_member() {
        isal_.init(&state_);
        state_.crc_flag = ISAL_GZIP;  // the header parsed, the CRC-32 and length checked
    }

    const IsalInflate& isal_;
    inflate_state state_{};
    bool between_ = true;  // at the start of the input or just after a member
    unsigned long long members_ = 0;
};
#endif

// The size of a stream header; the first block header follows it.
constexpr std::size_t XZ_STREAM_HEADER = LZMA_STREAM_HEADER_SIZE;

// What one thread needs for the first block of an xz stream, and whether its header records
// the block's sizes (as threaded compressors write them, so that blocks can be decoded apart).
// Empty when the headers cannot be read; the decoder then says why.
struct XzBlockPlan {
    std::uint64_t filters_memory = 0;
    bool sizes_recorded = false;
};

std::optional<XzBlockPlan> plan_first_block(std::span<const std::uint8_t> input) {
    if (input.size() < XZ_STREAM_HEADER + 1) {
        return std::nullopt;
    }
    lzma_stream_flags flags{};
    if (::lzma_stream_header_decode(&flags, input.data()) != LZMA_OK) {
        return std::nullopt;
    }
    const std::uint8_t size_byte = input[XZ_STREAM_HEADER];
    if (size_byte == 0) {
        return XzBlockPlan{};  // no block: an empty stream
    }
    std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters{};
    lzma_block block{};
    block.version = 1;
    block.check = flags.check;
    block.header_size = lzma_block_header_size_decode(size_byte);
    block.filters = filters.data();
    if (input.size() < XZ_STREAM_HEADER + block.header_size ||
        ::lzma_block_header_decode(&block, nullptr, input.data() + XZ_STREAM_HEADER) != LZMA_OK) {
        return std::nullopt;
    }
    XzBlockPlan plan;
    plan.filters_memory = ::lzma_raw_decoder_memusage(filters.data());
    if (block.compressed_size != LZMA_VLI_UNKNOWN && block.uncompressed_size != LZMA_VLI_UNKNOWN) {
        plan.sizes_recorded = true;
    }
    ::lzma_filters_free(filters.data(), nullptr);
    if (plan.filters_memory == UINT64_MAX) {
        return std::nullopt;
    }
    return plan;
}

// xz streams, decoded by liblzma's threaded decoder: the blocks that record their sizes are
// decoded on as many threads as the granted memory holds, the others on one.
class XzDecoder final : public Decoder {
  public:
    XzDecoder() = default;
    ~XzDecoder() override { ::lzma_end(&stream_); }
    XzDecoder(const XzDecoder&) = delete;
    XzDecoder& operator=(const XzDecoder&) = delete;

    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool input_ended) override {
        DecodeStep step;
        while (step.produced < output.size()) {
            const std::span<const std::uint8_t> rest = input.subspan(step.consumed);
            if (between_) {
                // Stream padding (zero bytes, a multiple of four) may follow a stream, and
                // another stream may follow, as xz writes and reads concatenated files;
                // anything else behind a stream is refused.
                if (streams_ > 0) {
                    const auto zeros = static_cast<std::size_t>(
                        std::ranges::find_if(rest, [](std::uint8_t b) { return b != 0; }) -
                        rest.begin());
                    padding_ += zeros;
                    step.consumed += zeros;
                    if (zeros == rest.size()) {
                        if (input_ended && padding_ % 4 != 0) {
                            return std::unexpected(
                                decode_error(Compression::xz, DecodeFault::corrupt));
                        }
                        break;
                    }
                    if (padding_ % 4 != 0) {
                        return std::unexpected(decode_error(Compression::xz, DecodeFault::corrupt));
                    }
                }
                const std::span<const std::uint8_t> next = input.subspan(step.consumed);
                if (next.empty()) {
                    break;
                }
                const std::size_t known = std::min(next.size(), XZ_MAGIC.size());
                if (!std::equal(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(known),
                                XZ_MAGIC.begin()) ||
                    (known < XZ_MAGIC.size() && input_ended)) {
                    return std::unexpected(
                        decode_error(Compression::xz, DecodeFault::trailing_data));
                }
                if (known < XZ_MAGIC.size()) {
                    break;  // wait for the rest of the magic number
                }
                // A first block beyond the limit is refused before anything is decoded,
                // whatever memory the threads were granted.
                if (const auto plan = plan_first_block(next);
                    plan && plan->filters_memory > DECODER_MEMORY_LIMIT) {
                    return std::unexpected(
                        decode_error(Compression::xz, DecodeFault::too_much_memory));
                }
                if (!start_stream()) {
                    return std::unexpected(
                        decode_error(Compression::xz, DecodeFault::out_of_memory));
                }
                padding_ = 0;
                between_ = false;
                continue;
            }
            if (rest.empty() && !input_ended && step.consumed > 0) {
                // Without input the threaded decoder waits for its threads' output; the next
                // blocks' input must reach it first, for their threads to start.
                break;
            }
            stream_.next_in = rest.data();
            stream_.avail_in = rest.size();
            stream_.next_out = output.data() + step.produced;
            stream_.avail_out = output.size() - step.produced;
            const lzma_ret result = ::lzma_code(&stream_, input_ended ? LZMA_FINISH : LZMA_RUN);
            const std::size_t took = rest.size() - stream_.avail_in;
            const std::size_t gave = output.size() - step.produced - stream_.avail_out;
            step.consumed += took;
            step.produced += gave;
            switch (result) {
                case LZMA_OK:
                    if (took == 0 && gave == 0) {
                        return step;
                    }
                    continue;
                case LZMA_STREAM_END:
                    streams_ += 1;
                    between_ = true;
                    continue;
                case LZMA_BUF_ERROR:
                    if (input_ended) {
                        return std::unexpected(
                            decode_error(Compression::xz, DecodeFault::truncated));
                    }
                    return step;
                case LZMA_MEMLIMIT_ERROR:
                    return std::unexpected(
                        decode_error(Compression::xz, DecodeFault::too_much_memory));
                case LZMA_MEM_ERROR:
                    return std::unexpected(
                        decode_error(Compression::xz, DecodeFault::out_of_memory));
                default:
                    return std::unexpected(decode_error(Compression::xz, DecodeFault::corrupt));
            }
        }
        return step;
    }

    bool complete() const override { return streams_ > 0 && between_ && padding_ % 4 == 0; }

    DecoderMemory memory_need(std::span<const std::uint8_t> first_input) const override {
        const auto plan = plan_first_block(first_input);
        if (!plan) {
            return {XZ_SMALL_MEMORY, XZ_SMALL_MEMORY};
        }
        const std::uint64_t one = plan->filters_memory + XZ_SMALL_MEMORY;
        if (!plan->sizes_recorded) {
            return {one, one};  // one block, or blocks that only one thread can decode
        }
        // A threaded compressor wrote the stream: later blocks may be larger than the first,
        // and the decoder takes no more of its grant than its blocks need.
        const std::uint64_t most = threads_memory_cap();
        return {one, std::max(one, most)};
    }

    void grant_memory(std::uint64_t bytes) override {
        threads_memory_ = std::min(bytes, threads_memory_cap());
    }

  private:
    static constexpr std::array<std::uint8_t, 6> XZ_MAGIC = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    // The decoder's own state beside the dictionary, and an estimate for streams whose
    // headers cannot be read.
    static constexpr std::uint64_t XZ_SMALL_MEMORY = 1024 * 1024;

    // The most that the threads of one decoder hold: a quarter of the machine's memory, as xz
    // allows its own threads, and never more than XZ_THREADS_MEMORY.
    static std::uint64_t threads_memory_cap() {
        const std::uint64_t quarter = ::lzma_physmem() / 4;
        return std::max(DECODER_MEMORY_LIMIT,
                        quarter == 0 ? XZ_THREADS_MEMORY : std::min(quarter, XZ_THREADS_MEMORY));
    }

    bool start_stream() {
        lzma_mt options{};
        options.threads = std::max(1u, usable_processors());
        // Blocks beyond what the granted memory holds are decoded on one thread; only a
        // stream beyond the decoder limit is refused.
        options.memlimit_threading = threads_memory_;
        options.memlimit_stop = std::max(DECODER_MEMORY_LIMIT, threads_memory_);
        return ::lzma_stream_decoder_mt(&stream_, &options) == LZMA_OK;
    }

    lzma_stream stream_ = LZMA_STREAM_INIT;
    std::uint64_t threads_memory_ = DECODER_MEMORY_LIMIT;
    bool between_ = true;        // at the start of the input or just after a stream
    std::uint64_t padding_ = 0;  // zero bytes since the last stream ended
    unsigned long long streams_ = 0;
};

class ZstdDecoder final : public Decoder {
  public:
    ZstdDecoder() : context_(::ZSTD_createDCtx()) {
        if (context_ != nullptr) {
            // 2^27 bytes: the decoder memory limit, as a window.
            ::ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, 27);
        }
    }
    ~ZstdDecoder() override { ::ZSTD_freeDCtx(context_); }
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool) override {
        if (context_ == nullptr) {
            return std::unexpected(decode_error(Compression::zstd, DecodeFault::out_of_memory));
        }
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer out{output.data(), output.size(), 0};
        while (out.pos < out.size && (in.pos < in.size || !frame_done_)) {
            const std::size_t in_before = in.pos;
            const std::size_t out_before = out.pos;
            const std::size_t result = ::ZSTD_decompressStream(context_, &out, &in);
            if (::ZSTD_isError(result)) {
                const ZSTD_ErrorCode code = ::ZSTD_getErrorCode(result);
                DecodeFault fault = DecodeFault::corrupt;
                if (code == ZSTD_error_frameParameter_windowTooLarge) {
                    fault = DecodeFault::too_much_memory;
                } else if (code == ZSTD_error_memory_allocation) {
                    fault = DecodeFault::out_of_memory;
                } else if (code == ZSTD_error_prefix_unknown && frames_ > 0 && frame_done_) {
                    fault = DecodeFault::trailing_data;
                }
                return std::unexpected(decode_error(Compression::zstd, fault));
            }
            if (result == 0) {
                frames_ += 1;
                frame_done_ = true;
            } else if (in.pos > in_before || out.pos > out_before) {
                frame_done_ = false;
            }
            if (in.pos == in_before && out.pos == out_before) {
                break;
            }
        }
        return DecodeStep{in.pos, out.pos};
    }

    bool complete() const override { return frames_ > 0 && frame_done_; }

    DecoderMemory memory_need(std::span<const std::uint8_t> first_input) const override {
        // The first frame's window and buffers; a stream that starts otherwise (a skippable
        // frame, damage) is taken to need the most a frame may.
        const std::size_t need =
            ::ZSTD_estimateDStreamSize_fromFrame(first_input.data(), first_input.size());
        // A window beyond the limit is refused before its memory is taken.
        const std::uint64_t bytes =
            ::ZSTD_isError(need) != 0U
                ? DECODER_MEMORY_LIMIT
                : std::min<std::uint64_t>(need, DECODER_MEMORY_LIMIT + (1 << 20));
        return {bytes, bytes};
    }

  private:
    ZSTD_DCtx* context_;
    unsigned long long frames_ = 0;
    bool frame_done_ = true;  // at the start, or just after a complete frame
};

// The legacy .lzma format: one stream, decoded by liblzma's alone decoder; nothing may follow
// it, as xz reads these files.
class LzmaAloneDecoder final : public Decoder {
  public:
    LzmaAloneDecoder() = default;
    ~LzmaAloneDecoder() override { ::lzma_end(&stream_); }
    LzmaAloneDecoder(const LzmaAloneDecoder&) = delete;
    LzmaAloneDecoder& operator=(const LzmaAloneDecoder&) = delete;

    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool input_ended) override {
        if (!started_) {
            started_ = true;
            ready_ = ::lzma_alone_decoder(&stream_, DECODER_MEMORY_LIMIT) == LZMA_OK;
        }
        if (!ready_) {
            return std::unexpected(decode_error(Compression::lzma, DecodeFault::out_of_memory));
        }
        if (ended_) {
            if (!input.empty()) {
                return std::unexpected(decode_error(Compression::lzma, DecodeFault::trailing_data));
            }
            return DecodeStep{};
        }
        stream_.next_in = input.data();
        stream_.avail_in = input.size();
        stream_.next_out = output.data();
        stream_.avail_out = output.size();
        const lzma_ret result = ::lzma_code(&stream_, input_ended ? LZMA_FINISH : LZMA_RUN);
        const DecodeStep step{input.size() - stream_.avail_in, output.size() - stream_.avail_out};
        switch (result) {
            case LZMA_OK:
                return step;
            case LZMA_STREAM_END:
                ended_ = true;
                if (step.consumed < input.size()) {
                    return std::unexpected(
                        decode_error(Compression::lzma, DecodeFault::trailing_data));
                }
                return step;
            case LZMA_BUF_ERROR:
                if (input_ended) {
                    return std::unexpected(decode_error(Compression::lzma, DecodeFault::truncated));
                }
                return step;
            case LZMA_MEMLIMIT_ERROR:
                return std::unexpected(
                    decode_error(Compression::lzma, DecodeFault::too_much_memory));
            case LZMA_MEM_ERROR:
                return std::unexpected(decode_error(Compression::lzma, DecodeFault::out_of_memory));
            default:
                return std::unexpected(decode_error(Compression::lzma, DecodeFault::corrupt));
        }
    }

    bool complete() const override { return ended_; }

    DecoderMemory memory_need(std::span<const std::uint8_t> first_input) const override {
        // The dictionary that the header names, and the decoder's own state.
        std::uint64_t dictionary = DECODER_MEMORY_LIMIT;
        if (first_input.size() >= 5) {
            dictionary = 0;
            for (std::size_t i = 4; i >= 1; --i) {
                dictionary = (dictionary << 8) | first_input[i];
            }
        }
        const std::uint64_t bytes = std::min(dictionary, DECODER_MEMORY_LIMIT) + 1024 * 1024;
        return {bytes, bytes};
    }

  private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool started_ = false;
    bool ready_ = false;
    bool ended_ = false;
};

#if defined(TOLVANE_LZ4)
// lz4 frames, concatenated (and skippable frames among them) as lz4 writes and reads them;
// anything else behind a frame is refused.
class Lz4Decoder final : public Decoder {
  public:
    Lz4Decoder() {
        ready_ = !::LZ4F_isError(::LZ4F_createDecompressionContext(&context_, LZ4F_VERSION));
    }
    ~Lz4Decoder() override {
        if (ready_) {
            ::LZ4F_freeDecompressionContext(context_);
        }
    }
    Lz4Decoder(const Lz4Decoder&) = delete;
    Lz4Decoder& operator=(const Lz4Decoder&) = delete;

    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool input_ended) override {
        if (!ready_) {
            return std::unexpected(decode_error(Compression::lz4, DecodeFault::out_of_memory));
        }
        DecodeStep step;
        while (step.produced < output.size() && step.consumed < input.size()) {
            if (between_ && frames_ > 0) {
                // Another frame, or a skippable one, may follow; anything else is refused.
                const auto rest = input.subspan(step.consumed);
                const std::size_t known = std::min<std::size_t>(rest.size(), 4);
                bool frame = true;
                bool skippable = true;
                for (std::size_t i = 0; i < known; ++i) {
                    frame &= rest[i] == FRAME_MAGIC[i];
                    skippable &= (i == 0 ? rest[0] & 0xF0 : rest[i]) == SKIPPABLE_MAGIC[i];
                }
                const bool magic = frame || skippable;
                if (!magic || (known < 4 && input_ended)) {
                    return std::unexpected(
                        decode_error(Compression::lz4, DecodeFault::trailing_data));
                }
                if (known < 4) {
                    break;  // wait for the rest of the magic number
                }
            }
            std::size_t took = input.size() - step.consumed;
            std::size_t gave = output.size() - step.produced;
            const std::size_t hint =
                ::LZ4F_decompress(context_, output.data() + step.produced, &gave,
                                  input.data() + step.consumed, &took, nullptr);
            if (::LZ4F_isError(hint)) {
                const bool behind_frame = frames_ > 0 && between_;
                return std::unexpected(
                    decode_error(Compression::lz4,
                                 behind_frame ? DecodeFault::trailing_data : DecodeFault::corrupt));
            }
            step.consumed += took;
            step.produced += gave;
            if (took > 0 || gave > 0) {
                between_ = false;
            }
            if (hint == 0) {
                frames_ += 1;
                between_ = true;
            }
            if (took == 0 && gave == 0) {
                break;
            }
        }
        return step;
    }

    bool complete() const override { return frames_ > 0 && between_; }

    DecoderMemory memory_need(std::span<const std::uint8_t>) const override {
        // Blocks of up to 4 MiB, the block being decoded and the 64 KiB it may refer back to.
        return {LZ4_MEMORY, LZ4_MEMORY};
    }

  private:
    static constexpr std::uint64_t LZ4_MEMORY = 9 * 1024 * 1024;
    // A frame's magic number, and a skippable frame's (whose first byte has four bits free).
    static constexpr std::array<std::uint8_t, 4> FRAME_MAGIC = {0x04, 0x22, 0x4D, 0x18};
    static constexpr std::array<std::uint8_t, 4> SKIPPABLE_MAGIC = {0x50, 0x2A, 0x4D, 0x18};
    LZ4F_dctx* context_ = nullptr;
    bool ready_ = false;
    bool between_ = true;  // at the start, or just after a complete frame
    unsigned long long frames_ = 0;
};
#endif

}  // namespace

// A decoder, or the out-of-memory fault where the system has no memory for it.
template <typename Made, typename... Arguments>
IoResult<std::unique_ptr<Decoder>> made(Compression compression, Arguments&&... arguments) {
    Decoder* decoder = new (std::nothrow) Made(std::forward<Arguments>(arguments)...);
    if (decoder == nullptr) {
        return std::unexpected(decode_error(compression, DecodeFault::out_of_memory));
    }
    return std::unique_ptr<Decoder>(decoder);
}

IoResult<std::unique_ptr<Decoder>> make_decoder(Compression compression) {
    switch (compression) {
        case Compression::gzip:
#if defined(TOLVANE_ISAL)
            if (const IsalInflate* isal = isal_inflate_functions()) {
                return made<IsalGzipDecoder>(compression, *isal);
            }
#endif
            return made<GzipDecoder>(compression);
        case Compression::xz:
            return made<XzDecoder>(compression);
        case Compression::zstd:
            return made<ZstdDecoder>(compression);
        case Compression::lzma:
            return made<LzmaAloneDecoder>(compression);
        case Compression::bzip2:
#if defined(TOLVANE_BZIP2)
            return make_bzip2_decoder();
#else
            break;
#endif
        case Compression::lz4:
#if defined(TOLVANE_LZ4)
            return made<Lz4Decoder>(compression);
#else
            break;
#endif
        case Compression::none:
            break;
    }
    return std::unexpected(decode_error(compression, DecodeFault::unsupported));
}

std::unique_ptr<Decoder> make_zlib_gzip_decoder() {
    return std::make_unique<GzipDecoder>();
}

}  // namespace tolvane
