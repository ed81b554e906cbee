// SPDX-License-Identifier: MIT
// xz streams, decoded by liblzma's threaded decoder: the blocks that record their sizes are
// decoded on as many threads as the granted memory holds, the others on one.
#include <algorithm>

#include "files/decoder_xz.hpp"
#include "files/decoders.hpp"
#include "jobs/threads.hpp"

namespace tolvane {
namespace {

class ThreadedXzDecoder final : public XzDecoder {
  public:
    DecoderMemory memory_need(std::span<const std::uint8_t> first_input) const override {
        const DecoderMemory one = XzDecoder::memory_need(first_input);
        const auto plan = plan_first_block(first_input);
        if (!plan || !plan->sizes_recorded) {
            return one;  // one block, or blocks that only one thread can decode
        }
        // A threaded compressor wrote the stream: later blocks may be larger than the first,
        // and the decoder takes no more of its grant than its blocks need.
        return {one.least, std::max(one.least, threads_memory_cap())};
    }

    void grant_memory(std::uint64_t bytes) override {
        threads_memory_ = std::min(bytes, threads_memory_cap());
    }

  private:
    // The most that the threads of one decoder hold: a quarter of the machine's memory, as xz
    // allows its own threads, and never more than XZ_THREADS_MEMORY.
    static std::uint64_t threads_memory_cap() {
        const std::uint64_t quarter = ::lzma_physmem() / 4;
        return std::max(DECODER_MEMORY_LIMIT,
                        quarter == 0 ? XZ_THREADS_MEMORY : std::min(quarter, XZ_THREADS_MEMORY));
    }

    bool start_stream(lzma_stream& stream) override {
        lzma_mt options{};
        options.threads = std::max(1u, usable_processors());
        // Blocks beyond what the granted memory holds are decoded on one thread; only a
        // stream beyond the decoder limit is refused.
        options.memlimit_threading = threads_memory_;
        options.memlimit_stop = std::max(DECODER_MEMORY_LIMIT, threads_memory_);
        return ::lzma_stream_decoder_mt(&stream, &options) == LZMA_OK;
    }

    std::uint64_t threads_memory_ = DECODER_MEMORY_LIMIT;
};

}  // namespace

std::unique_ptr<Decoder> make_threaded_xz_decoder() {
    return new_decoder<ThreadedXzDecoder>();
}

}  // namespace tolvane
