// SPDX-License-Identifier: MIT
// bzip2 streams, concatenated as bzip2 writes and reads them, decoded by libbz2 on the calling
// thread; anything else behind a stream is refused.
#include <bzlib.h>

#include <algorithm>
#include <string_view>

#include "files/decoder_bzip2.hpp"
#include "files/decoders.hpp"

namespace tolvane {
namespace {

// Alternates between two states: outside a stream it checks for a header, and inside one libbz2
// keeps its place in stream_, so input and output may be cut at any byte between calls.
class Bzip2Decoder final : public Decoder {
  public:
    Bzip2Decoder() = default;
    ~Bzip2Decoder() override { end_stream(); }
    // libbz2's state points back to the bz_stream it was set up with, so a copy could not carry on
    // decoding.
    Bzip2Decoder(const Bzip2Decoder&) = delete;
    Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool input_ended) override {
        DecodeStep step;
        // An end of stream is seen only while output has room; if the last bytes fill it exactly,
        // complete() may stay false until another call.
        while (step.produced < output.size()) {
            const std::span<const std::uint8_t> rest = input.subspan(step.consumed);
            if (!in_stream_) {
                if (rest.empty()) {
                    break;
                }
                // A short rest is compared as a prefix: "BZ" passes and waits for more, "BX" is
                // refused at once.
                const std::size_t known = std::min<std::size_t>(rest.size(), 3);
                const bool magic =
                    std::equal(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(known),
                               std::string_view("BZh").begin());
                if (!magic || (known < 3 && input_ended)) {
                    return std::unexpected(
                        decode_error(Compression::bzip2, streams_ > 0 ? DecodeFault::trailing_data
                                                                      : DecodeFault::corrupt));
                }
                // These one or two bytes are not counted as consumed, so the caller must offer
                // them again with more behind them.
                if (known < 3) {
                    break;
                }
                if (::BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
                    return std::unexpected(
                        decode_error(Compression::bzip2, DecodeFault::out_of_memory));
                }
                in_stream_ = true;
            }
            stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(rest.data()));
            stream_.avail_in = bz_count(rest.size());
            stream_.next_out = reinterpret_cast<char*>(output.data() + step.produced);
            stream_.avail_out = bz_count(output.size() - step.produced);
            const int result = ::BZ2_bzDecompress(&stream_);
            const std::size_t took = rest.size() - stream_.avail_in;
            const std::size_t gave = output.size() - step.produced - stream_.avail_out;
            // Counted before the result is judged, so that after BZ_STREAM_END the next header is
            // looked for right behind the finished stream.
            step.consumed += took;
            step.produced += gave;
            if (result == BZ_STREAM_END) {
                end_stream();
                streams_ += 1;
                continue;
            }
            if (result == BZ_MEM_ERROR) {
                return std::unexpected(
                    decode_error(Compression::bzip2, DecodeFault::out_of_memory));
            }
            if (result != BZ_OK) {
                return std::unexpected(decode_error(Compression::bzip2, DecodeFault::corrupt));
            }
            // libbz2 needs more input. A stream cut short is no error here: complete() just stays
            // false.
            if (took == 0 && gave == 0) {
                break;
            }
        }
        return step;
    }

    bool complete() const override { return streams_ > 0 && !in_stream_; }

    DecoderMemory memory_need(std::span<const std::uint8_t>) const override {
        return {BZIP2_MEMORY, BZIP2_MEMORY};
    }

  private:
    // The flag keeps the destructor from ending a stream that is already ended or was never set
    // up.
    void end_stream() {
        if (in_stream_) {
            ::BZ2_bzDecompressEnd(&stream_);
            in_stream_ = false;
        }
    }

    bz_stream stream_{};
    bool in_stream_ = false;
    unsigned long long streams_ = 0;
};

}  // namespace

// ThreadedBzip2Decoder uses this when granted fewer than two threads, and reports a null result as
// out of memory.
std::unique_ptr<Decoder> make_bzip2_decoder() {
    return new_decoder<Bzip2Decoder>();
}

}  // namespace tolvane
