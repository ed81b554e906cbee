// The decoders, from the libraries that define the formats: zlib for gzip, liblzma for xz,
// libzstd for zstd. Nothing here decodes a byte by itself.
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <limits>

#include "files/decompress.hpp"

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
            return std::unexpected(decode_error(Compression::gzip, DecodeFault::too_much_memory));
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
                return std::unexpected(
                    decode_error(Compression::gzip, DecodeFault::too_much_memory));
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

  private:
    z_stream stream_{};
    bool ready_ = false;
    bool between_ = true;  // at the start of the input or just after a member
    unsigned long long members_ = 0;
};

class XzDecoder final : public Decoder {
  public:
    XzDecoder() { ready_ = start_stream(); }
    ~XzDecoder() override { ::lzma_end(&stream_); }
    XzDecoder(const XzDecoder&) = delete;
    XzDecoder& operator=(const XzDecoder&) = delete;

    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool input_ended) override {
        DecodeStep step;
        while (step.produced < output.size()) {
            const std::span<const std::uint8_t> rest = input.subspan(step.consumed);
            if (between_) {
                // Another stream may follow, as xz writes for concatenated files; anything
                // else behind a stream is refused.
                if (rest.empty()) {
                    break;
                }
                const std::size_t known = std::min(rest.size(), XZ_MAGIC.size());
                if (!std::equal(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(known),
                                XZ_MAGIC.begin()) ||
                    (known < XZ_MAGIC.size() && input_ended)) {
                    return std::unexpected(
                        decode_error(Compression::xz, DecodeFault::trailing_data));
                }
                if (known < XZ_MAGIC.size()) {
                    break;  // wait for the rest of the magic number
                }
                if (streams_ > 0) {
                    ready_ = start_stream();
                }
                between_ = false;
            }
            if (!ready_) {
                return std::unexpected(decode_error(Compression::xz, DecodeFault::too_much_memory));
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
                case LZMA_MEM_ERROR:
                    return std::unexpected(
                        decode_error(Compression::xz, DecodeFault::too_much_memory));
                default:
                    return std::unexpected(decode_error(Compression::xz, DecodeFault::corrupt));
            }
        }
        return step;
    }

    bool complete() const override { return streams_ > 0 && between_; }

  private:
    static constexpr std::array<std::uint8_t, 6> XZ_MAGIC = {0xFD, '7', 'z', 'X', 'Z', 0x00};

    bool start_stream() {
        return ::lzma_stream_decoder(&stream_, DECODER_MEMORY_LIMIT, 0) == LZMA_OK;
    }

    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ready_ = false;
    bool between_ = true;  // at the start of the input or just after a stream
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
            return std::unexpected(decode_error(Compression::zstd, DecodeFault::too_much_memory));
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
                if (code == ZSTD_error_frameParameter_windowTooLarge ||
                    code == ZSTD_error_memory_allocation) {
                    fault = DecodeFault::too_much_memory;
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

  private:
    ZSTD_DCtx* context_;
    unsigned long long frames_ = 0;
    bool frame_done_ = true;  // at the start, or just after a complete frame
};

}  // namespace

IoResult<std::unique_ptr<Decoder>> make_decoder(Compression compression) {
    switch (compression) {
        case Compression::gzip:
            return std::make_unique<GzipDecoder>();
        case Compression::xz:
            return std::make_unique<XzDecoder>();
        case Compression::zstd:
            return std::make_unique<ZstdDecoder>();
        case Compression::none:
            break;
    }
    return std::unexpected(decode_error(compression, DecodeFault::unsupported));
}

}  // namespace tolvane
