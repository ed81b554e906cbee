// SPDX-License-Identifier: MIT
// lz4 frames, concatenated (and skippable frames among them) as lz4 writes and reads them,
// decoded by liblz4's frame decoder; anything else behind a frame is refused.
#include <lz4frame.h>

#include <algorithm>
#include <array>

#include "files/decoders.hpp"

namespace tolvane {
namespace {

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

}  // namespace

std::unique_ptr<Decoder> make_lz4_decoder() {
    return new_decoder<Lz4Decoder>();
}

}  // namespace tolvane
