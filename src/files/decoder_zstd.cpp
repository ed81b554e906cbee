// SPDX-License-Identifier: MIT
// zstd frames, one after another (skippable frames among them) as zstd writes and reads them,
// decoded by libzstd; anything else behind a frame is refused.
#define ZSTD_STATIC_LINKING_ONLY  // the memory a frame needs, from its header
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

#include "files/decoders.hpp"

namespace tolvane {
namespace {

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

}  // namespace

std::unique_ptr<Decoder> make_zstd_decoder() {
    return new_decoder<ZstdDecoder>();
}

}  // namespace tolvane
