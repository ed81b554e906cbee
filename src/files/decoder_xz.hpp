// SPDX-License-Identifier: MIT
// xz streams, decoded by liblzma (decoder_xz.cpp); a threaded decoder (decoder_xz_threads.cpp)
// differs only in how each stream's decoder starts and in the memory it asks for.
#pragma once

#include <lzma.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "files/decompress.hpp"

namespace tolvane {

// What one thread needs for the first block of an xz stream, and whether its header records
// the block's sizes (as threaded compressors write them, so that blocks can be decoded apart).
// Empty when the headers cannot be read; the decoder then says why.
struct XzBlockPlan {
    std::uint64_t filters_memory = 0;
    bool sizes_recorded = false;
};
std::optional<XzBlockPlan> plan_first_block(std::span<const std::uint8_t> input);

// xz streams, one after another with their padding as xz writes and reads them, on the calling
// thread; anything else behind a stream is refused.
class XzDecoder : public Decoder {
  public:
    XzDecoder() = default;
    ~XzDecoder() override { ::lzma_end(&stream_); }
    XzDecoder(const XzDecoder&) = delete;
    XzDecoder& operator=(const XzDecoder&) = delete;

    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool input_ended) override;
    bool complete() const override { return streams_ > 0 && between_ && padding_ % 4 == 0; }
    DecoderMemory memory_need(std::span<const std::uint8_t> first_input) const override;

  protected:
    // The decoder's own state beside the dictionary, and an estimate for streams whose
    // headers cannot be read.
    static constexpr std::uint64_t XZ_SMALL_MEMORY = 1024 * 1024;
    // Starts liblzma's decoder of the next stream on stream; false where it cannot.
    virtual bool start_stream(lzma_stream& stream);

  private:
    static constexpr std::array<std::uint8_t, 6> XZ_MAGIC = {0xFD, '7', 'z', 'X', 'Z', 0x00};

    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool between_ = true;        // at the start of the input or just after a stream
    std::uint64_t padding_ = 0;  // zero bytes since the last stream ended
    unsigned long long streams_ = 0;
};

}  // namespace tolvane
