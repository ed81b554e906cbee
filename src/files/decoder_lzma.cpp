// SPDX-License-Identifier: MIT
// The legacy .lzma format: one stream, decoded by liblzma's alone decoder; nothing may follow
// it, as xz reads these files.
#include <lzma.h>

#include <algorithm>

#include "files/decoders.hpp"

namespace tolvane {
namespace {

// Decodes one legacy .lzma stream through a single lzma_stream held for the decoder's lifetime.
// The first decode call starts liblzma's decoder on it; each call then hands over the caller's
// spans, reads back how far the library got and turns its result into a step or a DecodeFault.
// Once the stream's end is seen, ended_ makes complete() true and bars further input. memory_need
// stands apart: it reads only header bytes and touches no state.
class LzmaAloneDecoder final : public Decoder {
  public:
    LzmaAloneDecoder() = default;
    ~LzmaAloneDecoder() override { ::lzma_end(&stream_); }
    LzmaAloneDecoder(const LzmaAloneDecoder&) = delete;
    LzmaAloneDecoder& operator=(const LzmaAloneDecoder&) = delete;

    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool input_ended) override {
        if (!started_) {
            // Set before the attempt, so a failed start is not tried again: ready_ stays false and
            // later calls report the same fault.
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
            // No progress was possible: a truncated stream if the input has ended, otherwise only
            // a sign that the next call must bring more.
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
        // Bytes 1 to 4 hold the dictionary size, lowest byte first, hence the loop from 4 down: 5D
        // 00 00 80 00 gives 0x00800000, 8 MiB, and a need of 9 MiB. With fewer than five bytes the
        // limit itself is assumed.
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

}  // namespace

std::unique_ptr<Decoder> make_lzma_decoder() {
    return new_decoder<LzmaAloneDecoder>();
}

}  // namespace tolvane
