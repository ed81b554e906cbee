// SPDX-License-Identifier: MIT
#include "files/decoder_xz.hpp"

#include <algorithm>

#include "files/decoders.hpp"

namespace tolvane {
namespace {

// The size of a stream header; the first block header follows it.
constexpr std::size_t XZ_STREAM_HEADER = LZMA_STREAM_HEADER_SIZE;

}  // namespace

// Decodes concatenated xz streams and reads from a first block's header what its filters need.
// XzDecoder::decode alternates between two states kept across calls: between streams it counts
// padding, checks the magic number, asks plan_first_block whether the block fits the limit and
// calls start_stream; inside a stream it feeds liblzma until the stream ends. memory_need uses the
// same plan for its estimate, without touching the decoder's state. A missing plan is no error
// here: decoding goes on, and liblzma judges the headers itself.
std::optional<XzBlockPlan> plan_first_block(std::span<const std::uint8_t> input) {
    if (input.size() < XZ_STREAM_HEADER + 1) {
        return std::nullopt;
    }
    lzma_stream_flags flags{};
    if (::lzma_stream_header_decode(&flags, input.data()) != LZMA_OK) {
        return std::nullopt;
    }
    const std::uint8_t size_byte = input[XZ_STREAM_HEADER];
    // A zero where a block header's size would stand marks the index, so this plan needs no filter
    // memory; that differs from nullopt, which means the headers could not be read.
    if (size_byte == 0) {
        return XzBlockPlan{};  // no block: an empty stream
    }
    // One entry more than the longest filter chain, for the terminator that liblzma writes behind
    // the last filter.
    std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters{};
    lzma_block block{};
    block.version = 1;
    block.check = flags.check;
    // The header decoder needs check and header_size set beforehand. The size byte counts in units
    // of four: 2 stands for (2 + 1) * 4 = 12 bytes, so 24 bytes of input are needed with the
    // stream header.
    block.header_size = lzma_block_header_size_decode(size_byte);
    block.filters = filters.data();
    if (input.size() < XZ_STREAM_HEADER + block.header_size ||
        ::lzma_block_header_decode(&block, nullptr, input.data() + XZ_STREAM_HEADER) != LZMA_OK) {
        return std::nullopt;
    }
    XzBlockPlan plan;
    // Must come before the filters are freed below, as it reads their options. UINT64_MAX is
    // liblzma's answer for a filter chain it does not support, and gives no plan.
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

IoResult<DecodeStep> XzDecoder::decode(std::span<const std::uint8_t> input,
                                       std::span<std::uint8_t> output, bool input_ended) {
    DecodeStep step;
    while (step.produced < output.size()) {
        const std::span<const std::uint8_t> rest = input.subspan(step.consumed);
        if (between_) {
            // Stream padding (zero bytes, a multiple of four) may follow a stream, and
            // another stream may follow, as xz writes and reads concatenated files;
            // anything else behind a stream is refused.
            if (streams_ > 0) {
                // Padding may be split over calls, so padding_ adds up: three zeros now and one in
                // the next call make a valid four. Its length can be judged only at the first byte
                // that is not zero or at the end of the input.
                const auto zeros = static_cast<std::size_t>(
                    std::ranges::find_if(rest, [](std::uint8_t b) { return b != 0; }) -
                    rest.begin());
                padding_ += zeros;
                step.consumed += zeros;
                if (zeros == rest.size()) {
                    if (input_ended && padding_ % 4 != 0) {
                        return std::unexpected(decode_error(Compression::xz, DecodeFault::corrupt));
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
            // Compares as many bytes as are there, so a wrong first byte is refused at once. A
            // partial match is left unconsumed, and the caller must offer those bytes again with
            // the ones after them.
            const std::size_t known = std::min(next.size(), XZ_MAGIC.size());
            if (!std::equal(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(known),
                            XZ_MAGIC.begin()) ||
                (known < XZ_MAGIC.size() && input_ended)) {
                return std::unexpected(decode_error(Compression::xz, DecodeFault::trailing_data));
            }
            if (known < XZ_MAGIC.size()) {
                break;  // wait for the rest of the magic number
            }
            // A first block beyond the limit is refused before anything is decoded,
            // whatever memory threads were granted.
            if (const auto plan = plan_first_block(next);
                plan && plan->filters_memory > DECODER_MEMORY_LIMIT) {
                return std::unexpected(decode_error(Compression::xz, DecodeFault::too_much_memory));
            }
            if (!start_stream(stream_)) {
                return std::unexpected(decode_error(Compression::xz, DecodeFault::out_of_memory));
            }
            // Reset only after the stream has started. The loop then begins anew because rest was
            // taken before the padding was skipped and would still point at it.
            padding_ = 0;
            between_ = false;
            continue;
        }
        if (rest.empty() && !input_ended && step.consumed > 0) {
            // All the input is taken: the next call brings more. (Without input liblzma's
            // threaded decoder waits for its threads' output, and the next blocks' input must
            // reach it first, for their threads to start.)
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
                // Without this return the loop would repeat the same call with the same spans.
                if (took == 0 && gave == 0) {
                    return step;
                }
                continue;
            // Stays in the loop, so that padding or another stream in the same input is handled by
            // this call while output has room.
            case LZMA_STREAM_END:
                streams_ += 1;
                between_ = true;
                continue;
            case LZMA_BUF_ERROR:
                if (input_ended) {
                    return std::unexpected(decode_error(Compression::xz, DecodeFault::truncated));
                }
                return step;
            case LZMA_MEMLIMIT_ERROR:
                return std::unexpected(decode_error(Compression::xz, DecodeFault::too_much_memory));
            case LZMA_MEM_ERROR:
                return std::unexpected(decode_error(Compression::xz, DecodeFault::out_of_memory));
            default:
                return std::unexpected(decode_error(Compression::xz, DecodeFault::corrupt));
        }
    }
    return step;
}

// Both values are equal because one thread decodes. Unreadable headers and an empty stream both
// come to XZ_SMALL_MEMORY alone, 1 MiB.
DecoderMemory XzDecoder::memory_need(std::span<const std::uint8_t> first_input) const {
    const auto plan = plan_first_block(first_input);
    const std::uint64_t one = plan ? plan->filters_memory + XZ_SMALL_MEMORY : XZ_SMALL_MEMORY;
    return {one, one};
}

bool XzDecoder::start_stream(lzma_stream& stream) {
    // With no flags liblzma stops at the end of one stream; decode relies on that to check the
    // padding and the next magic number itself. Starting again on a used lzma_stream is allowed
    // without lzma_end.
    return ::lzma_stream_decoder(&stream, DECODER_MEMORY_LIMIT, 0) == LZMA_OK;
}

std::unique_ptr<Decoder> make_xz_decoder() {
    return new_decoder<XzDecoder>();
}

}  // namespace tolvane
