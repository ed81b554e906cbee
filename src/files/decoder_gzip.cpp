// SPDX-License-Identifier: MIT
// gzip members, one after another as gzip writes them for concatenated files, decoded by
// zlib's inflate; anything else behind a member is refused.
#include <zlib.h>

#include "files/decoder_gzip.hpp"
#include "files/decoders.hpp"

namespace tolvane {
namespace {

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
                const BehindMember behind =
                    behind_member(input.subspan(step.consumed), input_ended);
                if (behind == BehindMember::other_data) {
                    return std::unexpected(
                        decode_error(Compression::gzip, DecodeFault::trailing_data));
                }
                if (behind == BehindMember::wait) {
                    break;
                }
            }
            const auto [result, moved] =
                inflate_rest(stream_, input, output, step,
                             [](z_stream& stream) { return ::inflate(&stream, Z_NO_FLUSH); });
            if (moved) {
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
                const bool after_member = members_ > 0 && at_boundary;
                return std::unexpected(
                    decode_error(Compression::gzip,
                                 after_member ? DecodeFault::trailing_data : DecodeFault::corrupt));
            }
            if (!moved) {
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

}  // namespace

std::unique_ptr<Decoder> make_zlib_gzip_decoder() {
    return new_decoder<GzipDecoder>();
}

}  // namespace tolvane
