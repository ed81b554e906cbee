// SPDX-License-Identifier: MIT
// bzip2 streams, decoded by libbz2. One stream of many blocks (as bzip2 writes) or many streams
// (as lbzip2 and pbzip2 write) are taken apart at their blocks, and each block is decoded by
// libbz2 as a stream of its own on one of several threads, then handed on in order; the
// stream's CRC is checked from its blocks' CRCs at its end. Where a block starts is found by
// its 48-bit mark, at any bit offset: a mark that the block before it does not end at (that
// block does not decode, or its CRC disagrees) is not a boundary, and the block is tried again
// up to the next mark. A stream that cannot be decoded is refused with the reason libbz2 gives
// for the same bits read from the same start, as one thread reading it all would.
#include <bzlib.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "files/bzip2_blocks.hpp"
#include "files/decoder_bzip2.hpp"
#include "files/decoders.hpp"
#include "jobs/threads.hpp"

namespace tolvane {
namespace {

// The most compressed bytes one block may take: four times the largest that bzip2's compressors
// write (under 2 MiB for a block of 900 kB). A block that has not ended within them is refused
// as damaged.
constexpr std::uint64_t BLOCK_BITS_LIMIT = std::uint64_t{8} * 1024 * 1024 * 8;
// The decoded bytes of one block held for the reader; a block that decodes to more (long runs
// of one byte) is decoded again, straight into the reader's runs, when its turn comes.
constexpr std::size_t HELD_OUTPUT = 3 * 1024 * 1024;
// Blocks decoded or waiting beside one per thread, so that a thread that is done finds the
// next block ready while the block being handed on is still decoded.
constexpr std::size_t BLOCKS_AHEAD = 4;
// What one block holds while it waits to be handed on: its compressed bits, twice (as they
// came and as a stream of its own), and its decoded bytes.
constexpr std::uint64_t BLOCK_MEMORY = 2 * 2 * 1024 * 1024 + HELD_OUTPUT;
// What one thread holds: libbz2's state, and the blocks ahead of it.
constexpr std::uint64_t PER_THREAD_MEMORY = BZIP2_MEMORY + BLOCK_MEMORY;
// Held beside them: the compressed bytes of one block's limit, while a block is tried up to a
// later mark, and the blocks ahead beyond one per thread.
constexpr std::uint64_t SEARCH_MEMORY = BLOCK_BITS_LIMIT / 8 + BLOCKS_AHEAD * BLOCK_MEMORY;

// The fault libbz2 reports for these bytes, read from the start of a stream: what a decoder
// reading them from there would say.
DecodeFault fault_of(std::span<const std::uint8_t> stream, bool all_input) {
    bz_stream s{};
    if (::BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
        return DecodeFault::out_of_memory;
    }
    std::vector<char> scratch(64 * 1024);
    s.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
    s.avail_in = bz_count(stream.size());
    DecodeFault fault = DecodeFault::corrupt;
    for (;;) {
        s.next_out = scratch.data();
        s.avail_out = bz_count(scratch.size());
        const int result = ::BZ2_bzDecompress(&s);
        if (result == BZ_OK && s.avail_out == 0) {
            continue;
        }
        if (result == BZ_OK && all_input) {
            fault = DecodeFault::truncated;  // it wanted more than there is
        } else if (result == BZ_MEM_ERROR) {
            fault = DecodeFault::out_of_memory;
        }
        break;
    }
    ::BZ2_bzDecompressEnd(&s);
    return fault;
}

// One block, as a stream of its own, and what decoding it gave.
struct BlockJob {
    std::vector<std::uint8_t> raw;  // the bytes that hold the block's bits
    unsigned first_bit = 0;         // where in raw[0] the block starts
    std::uint64_t bits = 0;
    std::uint8_t level = '9';
    std::uint32_t crc = 0;

    std::vector<std::uint8_t> stream;  // the block as a stream of its own
    bool taken = false;                // a thread decodes it, or has
    bool done = false;
    bool cancelled = false;  // no longer wanted
    bool decoded = false;    // the block ends where the next mark starts, and its CRC agrees
    // It failed where libbz2 had read only the block's own bits, so it fails up to any later
    // mark too: the stream is damaged.
    bool failed_early = false;
    bool out_of_memory = false;
    bool held_whole = true;  // output is all of the block
    std::vector<std::uint8_t> output;
};

void decode_block(BlockJob& job, std::vector<char>& scratch) {
    job.stream =
        bzip2_stream_of(job.raw, job.first_bit, job.first_bit + job.bits, job.level, job.crc);
    job.raw = {};
    // The stream's header and the block's whole bytes are the bits a decoder from the start of
    // the real stream would read; what follows is the end mark put here.
    const std::size_t own_bytes = 4 + static_cast<std::size_t>(job.bits / 8);
    bz_stream s{};
    if (::BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
        job.out_of_memory = true;
        return;
    }
    s.next_in = reinterpret_cast<char*>(job.stream.data());
    s.avail_in = bz_count(job.stream.size());
    // A block of level n holds up to n * 100 kB before its runs are expanded; most decode to
    // about that.
    job.output.resize(std::min<std::size_t>(HELD_OUTPUT, (job.level - '0') * 100000 + 65536));
    std::size_t held = 0;
    for (;;) {
        if (held == job.output.size() && job.held_whole) {
            if (job.output.size() < HELD_OUTPUT) {
                job.output.resize(std::min(HELD_OUTPUT, 2 * job.output.size()));
            } else {
                job.held_whole = false;
            }
        }
        const bool into_scratch = !job.held_whole;
        s.next_out =
            into_scratch ? scratch.data() : reinterpret_cast<char*>(job.output.data() + held);
        s.avail_out = bz_count(into_scratch ? scratch.size() : job.output.size() - held);
        const unsigned room = s.avail_out;
        const int result = ::BZ2_bzDecompress(&s);
        if (!into_scratch) {
            held += room - s.avail_out;
        }
        if (result == BZ_STREAM_END) {
            job.decoded = s.avail_in == 0;
            break;
        }
        if (result == BZ_OK && s.avail_out == 0) {
            continue;
        }
        if (result == BZ_MEM_ERROR) {
            job.out_of_memory = true;
        } else if (result != BZ_OK) {
            job.failed_early = job.stream.size() - s.avail_in <= own_bytes;
        }
        break;  // damaged, or it ran out of bits: not a block that ends here
    }
    ::BZ2_bzDecompressEnd(&s);
    job.output.resize(job.held_whole ? held : 0);
    if (!job.decoded) {
        job.output = {};
    }
}

class ParallelBzip2Decoder final : public Decoder {
  public:
    explicit ParallelBzip2Decoder(unsigned threads)
        : most_ahead_(std::size_t{threads} + BLOCKS_AHEAD) {
        for (unsigned i = 0; i < threads; ++i) {
            auto thread = Thread::start(&ParallelBzip2Decoder::work, this);
            if (!thread) {
                break;  // the reader decodes what no thread takes
            }
            workers_.push_back(std::move(*thread));
        }
    }
    ~ParallelBzip2Decoder() override {
        {
            Held held(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        workers_.clear();
        end_again();
    }
    ParallelBzip2Decoder(const ParallelBzip2Decoder&) = delete;
    ParallelBzip2Decoder& operator=(const ParallelBzip2Decoder&) = delete;

    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool input_ended) override {
        if (failed_) {
            return std::unexpected(failed_);
        }
        DecodeStep step;
        for (;;) {
            if (step.consumed < input.size() && room_for_input()) {
                take(input.subspan(step.consumed));
                step.consumed = input.size();
            }
            if (input_ended && step.consumed == input.size()) {
                input_ended_ = true;
            }
            scan();
            auto gave = hand_on(output.subspan(step.produced));
            if (!gave) {
                failed_ = gave.error();
                return std::unexpected(gave.error());
            }
            step.produced += *gave;
            if (step.produced == output.size() || (items_.empty() && !again_)) {
                break;
            }
            const bool wants_input = !input_ended_ && room_for_input();
            if (wants_input && (step.consumed > 0 || step.produced > 0)) {
                break;  // more input first: the blocks ahead are still being decoded
            }
            if (wants_input && step.consumed < input.size()) {
                continue;
            }
            if (wants_input && step.consumed == input.size() && !input.empty()) {
                break;
            }
            wait_for_front();
        }
        return step;
    }

    bool complete() const override {
        return scan_done_ && items_.empty() && !again_ && emitting_ == nullptr &&
               streams_done_ > 0 && !failed_;
    }

    bool holds_output() const override { return !items_.empty() || emitting_ != nullptr || again_; }

    DecoderMemory memory_need(std::span<const std::uint8_t>) const override {
        return {BZIP2_MEMORY, BZIP2_MEMORY};
    }

  private:
    // What waits to be handed on, in the order of the stream.
    struct Item {
        enum class Kind { block, stream_end, fault } kind = Kind::block;
        std::uint64_t bit = 0;  // where it starts in the input
        std::uint64_t end_bit = 0;
        std::uint8_t level = '9';
        std::uint32_t crc = 0;  // a block's, or the stream's at its end
        DecodeFault fault = DecodeFault::corrupt;
        std::shared_ptr<BlockJob> job;
    };
    enum class At { stream_start, in_block, after_end };

    static void work(void* context) {
        auto& self = *static_cast<ParallelBzip2Decoder*>(context);
        std::vector<char> scratch(64 * 1024);
        self.mutex_.lock();
        for (;;) {
            while (!self.stopping_ && self.queue_.empty()) {
                self.changed_.wait(self.mutex_);
            }
            if (self.stopping_) {
                break;
            }
            const std::shared_ptr<BlockJob> job = std::move(self.queue_.front());
            self.queue_.pop_front();
            if (job->taken || job->cancelled) {
                continue;
            }
            job->taken = true;
            self.mutex_.unlock();
            decode_block(*job, scratch);
            self.mutex_.lock();
            job->done = true;
            self.changed_.notify_all();
        }
        self.mutex_.unlock();
    }

    std::uint64_t end_bit() const { return (base_ + buffer_.size()) * 8; }
    std::span<const std::uint8_t> buffered_from(std::uint64_t byte) const {
        return std::span(buffer_).subspan(static_cast<std::size_t>(byte - base_));
    }

    std::uint64_t scan_bit() const {
        switch (at_) {
            case At::stream_start:
                return stream_byte_ * 8;
            case At::in_block:
                return block_bit_;
            case At::after_end:
                break;
        }
        return end_mark_bit_;
    }

    // Room for another block ahead of the one handed on. Only blocks count: a stream's end
    // holds no memory, and a file of one-block streams (as pbzip2 and lbzip2 write) keeps as
    // many threads busy as one stream of many blocks. The items stay bounded for a file of
    // empty streams.
    bool room_ahead() const {
        const auto blocks = std::count_if(items_.begin(), items_.end(), [](const Item& item) {
            return item.kind == Item::Kind::block;
        });
        return static_cast<std::size_t>(blocks) < most_ahead_ && items_.size() < 2 * most_ahead_;
    }

    bool room_for_input() const {
        return room_ahead() && end_bit() - scan_bit() < BLOCK_BITS_LIMIT + 80;
    }

    void take(std::span<const std::uint8_t> input) {
        // Bytes before the first item still waiting, or before the scan, are no longer needed.
        const std::uint64_t keep = (items_.empty() ? scan_bit() : items_.front().bit) / 8;
        const std::uint64_t spare = keep - base_;
        if (spare >= 4 * 1024 * 1024 && spare >= buffer_.size() / 2) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(spare));
            base_ = keep;
        }
        buffer_.insert(buffer_.end(), input.begin(), input.end());
    }

    void push_fault(DecodeFault fault) {
        Item item;
        item.kind = Item::Kind::fault;
        item.bit = scan_bit();
        item.fault = fault;
        items_.push_back(std::move(item));
        scan_done_ = true;
    }

    // The fault for a block that no later mark ends: libbz2 reads it from the block's start, up
    // to the limit of a block or the end of the input.
    void judge_block(std::uint64_t limit) {
        const std::uint64_t last = std::min(end_bit(), limit);
        const std::uint64_t first_byte = block_bit_ / 8;
        const auto stream =
            bzip2_stream_of(buffered_from(first_byte), block_bit_ % 8,
                            block_bit_ % 8 + (last - block_bit_), level_, std::nullopt);
        push_fault(fault_of(stream, input_ended_ && last == end_bit()));
    }

    std::shared_ptr<BlockJob> job_for(std::uint64_t begin, std::uint64_t end) const {
        auto job = std::make_shared<BlockJob>();
        const std::uint64_t first = begin / 8;
        const std::uint64_t past = (end + 7) / 8;
        const auto bytes = buffered_from(first).first(static_cast<std::size_t>(past - first));
        job->raw.assign(bytes.begin(), bytes.end());
        job->first_bit = static_cast<unsigned>(begin % 8);
        job->bits = end - begin;
        job->level = level_;
        job->crc = static_cast<std::uint32_t>(read_bits(buffer_, begin - base_ * 8 + 48, 32));
        return job;
    }

    // Finds the items that come next in the buffered input, and starts decoding their blocks.
    void scan() {
        while (!scan_done_ && (careful_ || room_ahead())) {
            if (at_ == At::stream_start) {
                if (!scan_stream_start()) {
                    return;
                }
            } else if (at_ == At::after_end) {
                if (end_bit() < end_mark_bit_ + BZIP2_MARK_AND_CRC_BITS) {
                    if (input_ended_) {
                        push_fault(DecodeFault::truncated);
                    }
                    return;
                }
                Item item;
                item.kind = Item::Kind::stream_end;
                item.bit = end_mark_bit_;
                item.crc = static_cast<std::uint32_t>(
                    read_bits(buffer_, end_mark_bit_ - base_ * 8 + 48, 32));
                items_.push_back(std::move(item));
                streams_scanned_ += 1;
                at_ = At::stream_start;
                stream_byte_ = (end_mark_bit_ + BZIP2_MARK_AND_CRC_BITS + 7) / 8;
            } else if (!scan_block()) {
                return;
            }
        }
    }

    // At a stream's first byte: its header and the first mark. False to wait for input.
    bool scan_stream_start() {
        const auto bytes = buffered_from(stream_byte_);
        if (bytes.empty()) {
            if (input_ended_) {
                scan_done_ = true;
            }
            return false;
        }
        const std::size_t known = std::min<std::size_t>(bytes.size(), 3);
        const bool magic =
            std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(known),
                       std::string_view("BZh").begin());
        if (!magic || (known < 3 && input_ended_)) {
            push_fault(streams_scanned_ > 0 ? DecodeFault::trailing_data : DecodeFault::corrupt);
            return false;
        }
        if (bytes.size() < 14 && !input_ended_) {
            return false;
        }
        const std::uint8_t level = bytes.size() > 3 ? bytes[3] : 0;
        const bool level_ok = level >= '1' && level <= '9';
        const std::uint64_t mark = bytes.size() >= 10 ? read_bits(bytes, 32, 48) : 0;
        if (level_ok && mark == BZIP2_BLOCK_MARK) {
            at_ = At::in_block;
            level_ = level;
            block_bit_ = (stream_byte_ + 4) * 8;
            search_bit_ = block_bit_ + BZIP2_MARK_AND_CRC_BITS;
            careful_ = false;
            return true;
        }
        if (level_ok && mark == BZIP2_END_MARK && bytes.size() >= 14) {
            at_ = At::after_end;  // a stream of no blocks
            level_ = level;
            end_mark_bit_ = (stream_byte_ + 4) * 8;
            return true;
        }
        push_fault(fault_of(bytes, input_ended_));
        return false;
    }

    // Inside a stream, at a block: the mark that ends it. False to wait for input.
    bool scan_block() {
        const std::uint64_t limit = block_bit_ + BLOCK_BITS_LIMIT;
        const auto found =
            find_bzip2_mark(buffered_from(base_), search_bit_ - base_ * 8, end_bit() - base_ * 8);
        std::optional<Bzip2Mark> mark;
        if (found && found->bit + base_ * 8 <= limit) {
            mark = Bzip2Mark{found->bit + base_ * 8, found->end};
        }
        if (!mark) {
            // A mark may yet start in the last 47 bits; none starts before them.
            search_bit_ = std::max(search_bit_, end_bit() - (BZIP2_MARK_BITS - 1));
            if (end_bit() >= limit || found) {
                judge_block(limit);  // no block is that long
            } else if (input_ended_) {
                judge_block(end_bit());
            }
            return false;
        }
        Item item;
        item.bit = block_bit_;
        item.end_bit = mark->bit;
        item.level = level_;
        item.job = job_for(block_bit_, mark->bit);
        item.crc = item.job->crc;
        if (careful_) {
            // A mark after one that did not end the block: tried here, before anything else.
            std::vector<char> scratch(64 * 1024);
            decode_block(*item.job, scratch);
            item.job->taken = true;
            item.job->done = true;
            if (!item.job->decoded) {
                if (item.job->out_of_memory || item.job->failed_early) {
                    push_fault(item.job->out_of_memory ? DecodeFault::out_of_memory
                                                       : DecodeFault::corrupt);
                    return false;
                }
                search_bit_ = mark->bit + 1;
                return true;
            }
            careful_ = false;
        } else {
            Held held(mutex_);
            queue_.push_back(item.job);
            changed_.notify_all();
        }
        items_.push_back(std::move(item));
        if (mark->end) {
            at_ = At::after_end;
            end_mark_bit_ = mark->bit;
        } else {
            block_bit_ = mark->bit;
            search_bit_ = block_bit_ + BZIP2_MARK_AND_CRC_BITS;
        }
        return true;
    }

    // Waits until the first item's block is decoded, decoding it here if no thread has taken it.
    void wait_for_front() {
        if (items_.empty() || items_.front().kind != Item::Kind::block) {
            return;
        }
        BlockJob& job = *items_.front().job;
        mutex_.lock();
        if (!job.taken) {
            job.taken = true;
            mutex_.unlock();
            std::vector<char> scratch(64 * 1024);
            decode_block(job, scratch);
            mutex_.lock();
            job.done = true;
        }
        while (!job.done) {
            changed_.wait(mutex_);
        }
        mutex_.unlock();
    }

    // Drops every item after the first: they assumed a boundary that was not one.
    void drop_after_front() {
        Held held(mutex_);
        while (items_.size() > 1) {
            if (items_.back().job) {
                items_.back().job->cancelled = true;
            }
            items_.pop_back();
        }
        queue_.clear();
    }

    // Hands on decoded bytes, in order, as far as they are ready.
    IoResult<std::size_t> hand_on(std::span<std::uint8_t> output) {
        std::size_t gave = 0;
        while (gave < output.size()) {
            if (emitting_ != nullptr) {
                const auto& bytes = emitting_->output;
                const std::size_t n = std::min(output.size() - gave, bytes.size() - emitted_);
                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(emitted_), n,
                            output.begin() + static_cast<std::ptrdiff_t>(gave));
                gave += n;
                emitted_ += n;
                if (emitted_ == bytes.size()) {
                    emitting_.reset();
                }
                continue;
            }
            if (again_) {
                auto more = decode_again(output.subspan(gave));
                if (!more) {
                    return std::unexpected(more.error());
                }
                gave += *more;
                continue;
            }
            if (items_.empty()) {
                break;
            }
            Item& front = items_.front();
            if (front.kind == Item::Kind::fault) {
                return std::unexpected(decode_error(Compression::bzip2, front.fault));
            }
            if (front.kind == Item::Kind::stream_end) {
                if (front.crc != combined_) {
                    return std::unexpected(decode_error(Compression::bzip2, DecodeFault::corrupt));
                }
                combined_ = 0;
                streams_done_ += 1;
                items_.pop_front();
                continue;
            }
            {
                Held held(mutex_);
                if (!front.job->done) {
                    break;
                }
            }
            BlockJob& job = *front.job;
            if (job.decoded) {
                combined_ = bzip2_combine_crc(combined_, front.crc);
                if (job.held_whole) {
                    emitting_ = std::move(front.job);
                    emitted_ = 0;
                } else {
                    start_again(std::move(front.job));
                }
                items_.pop_front();
                continue;
            }
            if (job.out_of_memory || job.failed_early) {
                return std::unexpected(
                    decode_error(Compression::bzip2, job.out_of_memory ? DecodeFault::out_of_memory
                                                                       : DecodeFault::corrupt));
            }
            // The mark after this block was not its end: try the block up to the next one.
            drop_after_front();
            at_ = At::in_block;
            block_bit_ = front.bit;
            search_bit_ = front.end_bit + 1;
            level_ = front.level;
            careful_ = true;
            scan_done_ = false;
            streams_scanned_ = streams_done_;
            items_.pop_front();
            scan();
        }
        return gave;
    }

    // A block whose decoded bytes were too many to hold: decoded again, into the output.
    void start_again(std::shared_ptr<BlockJob> job) {
        again_job_ = std::move(job);
        again_stream_ = bz_stream{};
        if (::BZ2_bzDecompressInit(&again_stream_, 0, 0) != BZ_OK) {
            again_failed_ = true;
        }
        again_stream_.next_in = reinterpret_cast<char*>(again_job_->stream.data());
        again_stream_.avail_in = bz_count(again_job_->stream.size());
        again_ = true;
    }

    IoResult<std::size_t> decode_again(std::span<std::uint8_t> output) {
        if (again_failed_) {
            return std::unexpected(decode_error(Compression::bzip2, DecodeFault::out_of_memory));
        }
        again_stream_.next_out = reinterpret_cast<char*>(output.data());
        again_stream_.avail_out = bz_count(output.size());
        const int result = ::BZ2_bzDecompress(&again_stream_);
        const std::size_t gave = output.size() - again_stream_.avail_out;
        if (result == BZ_STREAM_END) {
            end_again();
        } else if (result != BZ_OK || (gave == 0 && again_stream_.avail_in == 0)) {
            end_again();
            return std::unexpected(decode_error(Compression::bzip2, result == BZ_MEM_ERROR
                                                                        ? DecodeFault::out_of_memory
                                                                        : DecodeFault::corrupt));
        }
        return gave;
    }

    void end_again() {
        if (again_) {
            if (!again_failed_) {
                ::BZ2_bzDecompressEnd(&again_stream_);
            }
            again_ = false;
            again_failed_ = false;
            again_job_.reset();
        }
    }

    const std::size_t most_ahead_;
    std::vector<Thread> workers_;
    Mutex mutex_;
    Signal changed_;
    std::deque<std::shared_ptr<BlockJob>> queue_;  // blocks for the threads to take
    bool stopping_ = false;

    std::vector<std::uint8_t> buffer_;  // compressed bytes from byte base_ of the input
    std::uint64_t base_ = 0;
    bool input_ended_ = false;

    // The scan, ahead of what is handed on.
    At at_ = At::stream_start;
    std::uint64_t stream_byte_ = 0;   // at a stream's start
    std::uint64_t block_bit_ = 0;     // in a block: where it starts
    std::uint64_t search_bit_ = 0;    // where its end mark is looked for from
    std::uint64_t end_mark_bit_ = 0;  // after a stream's end mark
    std::uint8_t level_ = '9';
    bool careful_ = false;  // the block is tried here, mark after mark
    bool scan_done_ = false;
    unsigned long long streams_scanned_ = 0;
    std::deque<Item> items_;

    // What is handed on.
    std::shared_ptr<BlockJob> emitting_;
    std::size_t emitted_ = 0;
    bool again_ = false;
    bool again_failed_ = false;
    bz_stream again_stream_{};
    std::shared_ptr<BlockJob> again_job_;
    std::uint32_t combined_ = 0;
    unsigned long long streams_done_ = 0;
    std::error_code failed_;
};

// Decodes on one thread, or on every processor the process may use when the memory is granted.
class ThreadedBzip2Decoder final : public Decoder {
  public:
    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool input_ended) override {
        if (!chosen_) {
            chosen_ =
                threads_ >= 2 ? new_decoder<ParallelBzip2Decoder>(threads_) : make_bzip2_decoder();
            if (!chosen_) {
                return std::unexpected(
                    decode_error(Compression::bzip2, DecodeFault::out_of_memory));
            }
        }
        return chosen_->decode(input, output, input_ended);
    }

    bool complete() const override { return chosen_ != nullptr && chosen_->complete(); }
    bool holds_output() const override { return chosen_ != nullptr && chosen_->holds_output(); }

    DecoderMemory memory_need(std::span<const std::uint8_t>) const override {
        const unsigned processors = usable_processors();
        if (processors < 2) {
            return {BZIP2_MEMORY, BZIP2_MEMORY};
        }
        // At most the decoders' whole budget: 20 threads, on a machine of more processors.
        return {BZIP2_MEMORY,
                std::min(processors * PER_THREAD_MEMORY + SEARCH_MEMORY, DECODER_MEMORY_BUDGET)};
    }

    void grant_memory(std::uint64_t bytes) override {
        const std::uint64_t fit =
            bytes <= SEARCH_MEMORY ? 0 : (bytes - SEARCH_MEMORY) / PER_THREAD_MEMORY;
        threads_ = static_cast<unsigned>(std::min<std::uint64_t>(fit, usable_processors()));
    }

  private:
    unsigned threads_ = 1;
    std::unique_ptr<Decoder> chosen_;
};

}  // namespace

std::unique_ptr<Decoder> make_threaded_bzip2_decoder() {
    return new_decoder<ThreadedBzip2Decoder>();
}

}  // namespace tolvane
