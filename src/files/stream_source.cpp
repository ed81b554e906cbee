// SPDX-License-Identifier: MIT
// The host-neutral half of image sources: recognising the format, and the stream reader.
#include "files/stream_source.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "files/paths.hpp"
#include "jobs/threads.hpp"

namespace tolvane {
namespace {

// A stream is read in pieces of a pipe's capacity, so that the writer fills the pipe again
// while the last piece is used, instead of waiting for the reader to collect a whole buffer.
constexpr std::size_t STREAM_READ = 64 * 1024;
// Compressed bytes wait here for the decoder: one read's worth.
constexpr std::size_t INPUT_CAPACITY = STREAM_READ;
// What one read of a plain stream copied into a file takes at the most. Reads this large of a
// widened pipe, each written as it came, copied 512 MiB in 0.25-0.29 s where 64 KiB reads took
// 0.33-0.47 s and splice from the pipe into the file 0.30-0.40 s: splice holds the pipe while
// it writes into the file system, and the writer on the other side waits for it.
constexpr std::size_t DIRECT_READ = 256 * 1024;
// The compressed bytes a decoder's memory is judged from: its headers (an xz block header is
// at most 1 KiB) and then some.
constexpr std::size_t MEMORY_PEEK = 4096;

}  // namespace

IoResult<OpenedImage> open_image_file(const std::string& path, const std::atomic<bool>* cancel) {
    const bool standard_input = path == STANDARD_STREAM;
    if (!standard_input && is_directory(path)) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    auto file = standard_input ? open_standard_input() : File::open_read(path, cancel);
    if (!file) {
        return std::unexpected(file.error());
    }
    file->wait_cancellable(cancel);
    OpenedImage source;
    auto regular = file->is_regular();
    source.in_place = !standard_input && regular && *regular;
    source.first_bytes.resize(MAGIC_SIZE);
    auto got = file->read(source.first_bytes);
    if (!got) {
        return std::unexpected(got.error());
    }
    source.first_bytes.resize(*got);
    source.ended = *got < MAGIC_SIZE;
    source.compression = detect_compression(source.first_bytes);
    if (is_legacy_lz4(source.first_bytes)) {
        return std::unexpected(decode_error(Compression::lz4, DecodeFault::legacy_format));
    }
    if (source.compression != Compression::none) {
        source.in_place = false;
    }
    if (source.in_place) {
        if (auto at = file->seek(0); !at) {
            return std::unexpected(at.error());
        }
        source.first_bytes.clear();
        source.ended = false;
    } else {
        widen_pipe(*file);
    }
    source.file = std::move(*file);
    return source;
}

// The reading and decoding side of a stream reader. For a compressed stream it runs on a
// thread of its own and hands over runs of decoded bytes through a ring of RUNS buffers; for
// a plain stream the reader fills one buffer itself, one read at a time.
struct StreamReader::Decoding {
    static constexpr std::size_t RUNS = 4;

    Decoding(OpenedImage& source, std::unique_ptr<Decoder> made)
        : file(std::move(source.file)),
          compression(source.compression),
          decoder(std::move(made)),
          bytes_read(source.first_bytes.size()) {
        first = std::move(source.first_bytes);
        input_ended = source.ended;
    }

    // The buffers, taken so that memory the system refuses fails this stream alone.
    IoResult<void> allocate() {
        const auto no_memory = std::unexpected(std::make_error_code(std::errc::not_enough_memory));
        // The bytes taken to recognise the format come first, as output or as decoder input.
        if (decoder) {
            input_storage = LineAlignedBuffer::try_allocate(INPUT_CAPACITY);
            if (!input_storage) {
                return no_memory;
            }
            input = input_storage->bytes();
            std::ranges::copy(first, input.begin());
            input_end = first.size();
            first.clear();
        }
        // A plain stream is read into one run only.
        for (std::size_t i = 0; i < (decoder ? RUNS : 1); ++i) {
            runs[i].storage = LineAlignedBuffer::try_allocate(CAPACITY);
            if (!runs[i].storage) {
                return no_memory;
            }
            runs[i].bytes = runs[i].storage->bytes();
        }
        return {};
    }

    // A run starts on a cache line: the kernel took three times as long to copy a pipe into
    // a buffer from malloc, 16 bytes past a page (info from a pipe of 512 MiB: 1.11 s, against
    // 0.95 s on a line and 1.01 s for `cat | md5sum`).
    struct Run {
        std::optional<LineAlignedBuffer> storage;
        std::span<std::uint8_t> bytes;
        std::size_t size = 0;
    };

    IoResult<void> read_input();
    IoResult<void> take_memory();
    // Fills run with what comes next: the whole of it (compressed) or one read (plain); true
    // when the stream ended there.
    IoResult<bool> fill(Run& run);
    IoResult<bool> fill_plain(Run& run);
    IoResult<bool> fill_decoded(Run& run);
    IoResult<bool> drain_before_waiting(Run& run);
    // Reads more compressed input, unless run goes to the reader first (false).
    IoResult<bool> read_more_input(Run& run);
    static void ahead(void* context);

    File file;
    Compression compression;
    std::unique_ptr<Decoder> decoder;
    std::vector<std::uint8_t> first;  // a plain stream's first bytes, not yet handed over
    std::optional<LineAlignedBuffer> input_storage;
    std::span<std::uint8_t> input;  // compressed bytes, for the decoder
    std::size_t input_begin = 0;
    std::size_t input_end = 0;
    bool input_ended = false;
    bool memory_taken = false;
    MemoryGrant memory;
    std::atomic<std::uint64_t> bytes_read;
    std::array<Run, RUNS> runs;

    // Between the thread and the reader.
    Mutex mutex;
    Signal changed;
    std::uint64_t handed = 0;    // runs handed over so far
    std::uint64_t returned = 0;  // runs the reader is done with
    bool finished = false;       // no more runs will come
    std::error_code failed;      // why, when they stopped at a failure
    bool stop = false;           // the reader goes away
    bool waiting = false;        // the thread waits for a stream's next bytes
    bool orphaned = false;       // the reader went away meanwhile: the thread ends it all
    bool regular_file = false;   // reads of the input never wait on a writer
    bool on_thread = false;      // set before the thread starts
    std::optional<Thread> thread;
    bool thread_tried = false;
};

IoResult<void> StreamReader::Decoding::read_input() {
    if (input_begin > 0) {
        std::copy(input.begin() + static_cast<std::ptrdiff_t>(input_begin),
                  input.begin() + static_cast<std::ptrdiff_t>(input_end), input.begin());
        input_end -= input_begin;
        input_begin = 0;
    }
    const std::span<std::uint8_t> space =
        std::span(input).subspan(input_end, std::min(STREAM_READ, input.size() - input_end));
    const bool may_wait = on_thread && !regular_file;
    if (may_wait) {
        Held held(mutex);
        if (stop) {
            return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        }
        waiting = true;
    }
    // What has arrived, so that a stream is never waited on for bytes that are not needed.
    auto got = space.empty() ? IoResult<std::size_t>(0) : file.read_some(space);
    if (may_wait) {
        Held held(mutex);
        waiting = false;
    }
    if (!got) {
        return std::unexpected(got.error());
    }
    input_end += *got;
    bytes_read += *got;
    input_ended = !space.empty() && *got == 0;
    return {};
}

// Takes the decoder's memory from the budget, judged from the first compressed bytes.
IoResult<void> StreamReader::Decoding::take_memory() {
    memory_taken = true;
    while (!input_ended && input_end < MEMORY_PEEK) {
        if (auto got = read_input(); !got) {
            return got;
        }
    }
    DecoderMemory need =
        decoder->memory_need(std::span(input).subspan(input_begin, input_end - input_begin));
    // Under an address-space limit (ulimit -v) a threaded decoder takes no more threads than
    // half of what is left holds: more would fail where one thread decodes.
    if (const auto left = address_space_left()) {
        need.most = std::max(need.least, std::min(need.most, *left / 2));
    }
    memory = MemoryGrant(decoder_memory_budget(), need.least, need.most);
    decoder->grant_memory(memory.bytes());
    return {};
}

IoResult<bool> StreamReader::Decoding::fill(Run& run) {
    return compression != Compression::none ? fill_decoded(run) : fill_plain(run);
}

IoResult<bool> StreamReader::Decoding::fill_plain(Run& run) {
    run.size = 0;
    if (!first.empty()) {
        std::ranges::copy(first, run.bytes.begin());
        run.size = first.size();
        first.clear();
        if (input_ended) {
            return true;
        }
    }
    const auto piece =
        std::span(run.bytes).subspan(run.size, std::min(STREAM_READ, CAPACITY - run.size));
    // What has arrived, so that a stream is never waited on for bytes that are not needed.
    auto got = file.read_some(piece);
    if (!got) {
        return std::unexpected(got.error());
    }
    run.size += *got;
    bytes_read += *got;
    input_ended = *got == 0;
    return input_ended;
}

// What a decoder's threads hold goes to the reader before a stream is waited on, as the
// decoded bytes in the run do: a writer that keeps the stream open after the image must not
// hold back its end. True when some came.
IoResult<bool> StreamReader::Decoding::drain_before_waiting(Run& run) {
    if (regular_file || !decoder->holds_output() || file.has_bytes_waiting()) {
        return false;
    }
    const std::span<const std::uint8_t> pending(input.data() + input_begin,
                                                input_end - input_begin);
    auto step = decoder->decode(pending.first(0), std::span(run.bytes).subspan(run.size), false);
    if (!step) {
        return std::unexpected(step.error());
    }
    run.size += step->produced;
    return step->produced > 0;
}

// What is decoded goes to the reader before the stream is waited on again: a writer that
// keeps the stream open after the image must not hold back its end. A regular file is never
// waited on, and its runs are filled whole. False when the run goes to the reader first.
IoResult<bool> StreamReader::Decoding::read_more_input(Run& run) {
    if (run.size > 0 && !regular_file) {
        return false;
    }
    auto drained = drain_before_waiting(run);
    if (!drained) {
        return std::unexpected(drained.error());
    }
    if (*drained) {
        return false;
    }
    if (auto got = read_input(); !got) {
        return std::unexpected(got.error());
    }
    return true;
}

IoResult<bool> StreamReader::Decoding::fill_decoded(Run& run) {
    if (!memory_taken) {
        if (auto taken = take_memory(); !taken) {
            return std::unexpected(taken.error());
        }
    }
    run.size = 0;
    while (run.size < run.bytes.size()) {
        if (input_begin == input_end && !input_ended) {
            auto read = read_more_input(run);
            if (!read) {
                return std::unexpected(read.error());
            }
            if (!*read) {
                return false;
            }
        }
        const std::span<const std::uint8_t> pending(input.data() + input_begin,
                                                    input_end - input_begin);
        auto step = decoder->decode(pending, std::span(run.bytes).subspan(run.size), input_ended);
        if (!step) {
            return std::unexpected(step.error());
        }
        input_begin += step->consumed;
        run.size += step->produced;
        if (step->produced > 0 || step->consumed > 0) {
            continue;
        }
        // No progress: the decoder needs more input than it has, or the input is over.
        if (!input_ended && input_end - input_begin < input.size()) {
            auto read = read_more_input(run);
            if (!read) {
                return std::unexpected(read.error());
            }
            if (!*read) {
                return false;
            }
            continue;
        }
        if (input_ended && input_begin == input_end) {
            if (!decoder->complete()) {
                return std::unexpected(decode_error(compression, DecodeFault::truncated));
            }
            return true;
        }
        return std::unexpected(decode_error(compression, DecodeFault::corrupt));
    }
    return false;
}

// The thread that decodes ahead of the reader.
void StreamReader::Decoding::ahead(void* context) {
    Decoding& d = *static_cast<Decoding*>(context);
    for (;;) {
        std::size_t index = 0;
        {
            Held held(d.mutex);
            while (!d.stop && d.handed - d.returned == RUNS) {
                d.changed.wait(d.mutex);
            }
            if (d.stop) {
                break;
            }
            index = static_cast<std::size_t>(d.handed % RUNS);
        }
        auto ended = d.fill(d.runs[index]);
        Held held(d.mutex);
        if (!ended) {
            d.failed = ended.error();
            d.finished = true;
        } else {
            d.handed += 1;
            d.finished = *ended;
        }
        d.changed.notify_all();
        if (d.finished) {
            break;
        }
    }
    // The decoder's memory goes back to the budget as soon as it is no longer needed; the
    // reader knows the stream by its compression, never by the decoder.
    d.decoder.reset();
    d.memory.release();
    bool orphaned = false;
    {
        Held held(d.mutex);
        orphaned = d.orphaned;
    }
    if (orphaned) {
        delete &d;
    }
}

MemoryBudget& decoder_memory_budget() {
    static MemoryBudget budget(DECODER_MEMORY_BUDGET);
    return budget;
}

IoResult<StreamReader> StreamReader::open(OpenedImage source) {
    std::unique_ptr<Decoder> decoder;
    if (source.compression != Compression::none) {
        auto made = make_decoder(source.compression);
        if (!made) {
            return std::unexpected(made.error());
        }
        decoder = std::move(*made);
    }
    StreamReader reader(std::move(source), std::move(decoder));
    if (auto allocated = reader.decoding_->allocate(); !allocated) {
        return std::unexpected(allocated.error());
    }
    return reader;
}

StreamReader::StreamReader(OpenedImage source, std::unique_ptr<Decoder> decoder)
    : compression_(source.compression),
      decoding_(std::make_unique<Decoding>(source, std::move(decoder))) {}

StreamReader::StreamReader(StreamReader&& other) noexcept
    : compression_(other.compression_),
      decoding_(std::move(other.decoding_)),
      current_(other.current_),
      holding_(other.holding_),
      at_end_(other.at_end_),
      joint_(std::move(other.joint_)),
      peeked_(std::move(other.peeked_)),
      peeked_begin_(other.peeked_begin_) {}

StreamReader& StreamReader::operator=(StreamReader&& other) noexcept {
    if (this != &other) {
        stop_decoding();
        compression_ = other.compression_;
        decoding_ = std::move(other.decoding_);
        current_ = other.current_;
        holding_ = other.holding_;
        at_end_ = other.at_end_;
        joint_ = std::move(other.joint_);
        peeked_ = std::move(other.peeked_);
        peeked_begin_ = other.peeked_begin_;
    }
    return *this;
}

StreamReader::~StreamReader() {
    stop_decoding();
}

void StreamReader::stop_decoding() {
    if (!decoding_ || !decoding_->thread) {
        return;
    }
    std::optional<Thread> left;
    {
        Held held(decoding_->mutex);
        decoding_->stop = true;
        decoding_->changed.notify_all();
        // A thread that waits on a pipe whose writer keeps it open could wait for ever (the
        // image was read, the writer has not gone): it is left to end when its read returns,
        // and takes the state with it.
        if (decoding_->waiting) {
            decoding_->orphaned = true;
            left.emplace(std::move(*decoding_->thread));
            decoding_->thread.reset();
        }
    }
    if (left) {
        left->detach();
        static_cast<void>(decoding_.release());
        return;
    }
    decoding_->thread.reset();
}

std::uint64_t StreamReader::bytes_read() const {
    return decoding_->bytes_read.load();
}

IoResult<void> StreamReader::next_run() {
    Decoding& d = *decoding_;
    current_ = {};
    if (at_end_) {
        return {};
    }
    if (compression_ != Compression::none && !d.thread_tried) {
        d.thread_tried = true;
        auto regular = d.file.is_regular();
        d.regular_file = regular && *regular;
        d.on_thread = true;
        if (auto started = Thread::start(&Decoding::ahead, &d)) {
            d.thread.emplace(std::move(*started));
        } else {
            d.on_thread = false;
        }
    }
    if (!d.thread) {
        // The reader fills one run itself: a plain stream, or a host that starts no thread.
        auto ended = d.fill(d.runs[0]);
        if (!ended) {
            at_end_ = true;
            return std::unexpected(ended.error());
        }
        at_end_ = *ended;
        current_ = std::span(d.runs[0].bytes).first(d.runs[0].size);
        return {};
    }
    Held held(d.mutex);
    if (holding_) {
        d.returned += 1;
        holding_ = false;
        d.changed.notify_all();
    }
    while (d.handed == d.returned && !d.finished) {
        d.changed.wait(d.mutex);
    }
    if (d.handed > d.returned) {
        const Decoding::Run& run = d.runs[d.returned % Decoding::RUNS];
        current_ = std::span(run.bytes).first(run.size);
        holding_ = true;
        return {};
    }
    at_end_ = true;
    if (d.failed) {
        return std::unexpected(d.failed);
    }
    return {};
}

IoResult<std::span<const std::uint8_t>> StreamReader::peek(std::size_t n) {
    n = std::min(n, CAPACITY);
    if (peeked_begin_ > 0) {
        peeked_.erase(peeked_.begin(),
                      peeked_.begin() + static_cast<std::ptrdiff_t>(peeked_begin_));
        peeked_begin_ = 0;
    }
    while (peeked_.size() < n) {
        auto more = read_from_runs(n - peeked_.size());
        if (!more) {
            return std::unexpected(more.error());
        }
        if (more->empty()) {
            break;
        }
        peeked_.insert(peeked_.end(), more->begin(), more->end());
    }
    return std::span<const std::uint8_t>(peeked_).first(std::min(n, peeked_.size()));
}

IoResult<std::span<const std::uint8_t>> StreamReader::read_some(std::size_t n) {
    if (peeked_begin_ < peeked_.size()) {
        const auto piece = std::span<const std::uint8_t>(peeked_).subspan(
            peeked_begin_, std::min(n, peeked_.size() - peeked_begin_));
        peeked_begin_ += piece.size();
        return piece;
    }
    peeked_.clear();
    peeked_begin_ = 0;
    return read_from_runs(n);
}

IoResult<std::span<const std::uint8_t>> StreamReader::read_from_runs(std::size_t n) {
    while (current_.empty() && !at_end_) {
        if (auto next = next_run(); !next) {
            return std::unexpected(next.error());
        }
    }
    const auto piece = current_.first(std::min(n, current_.size()));
    current_ = current_.subspan(piece.size());
    return piece;
}

std::expected<std::uint64_t, StreamReader::CopyFailure> StreamReader::copy_to(
    File& out, std::uint64_t count, const std::function<bool(std::uint64_t)>& going_on) {
    std::uint64_t done = 0;
    while (done < count && going_on(done)) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - done, DIRECT_READ));
        // A plain stream with nothing put aside is read straight into a buffer of its own.
        if (compression_ == Compression::none && current_.empty() &&
            peeked_begin_ == peeked_.size() && !at_end_) {
            if (!direct_) {
                direct_ = LineAlignedBuffer::try_allocate(DIRECT_READ);
                if (!direct_) {
                    return std::unexpected(CopyFailure{
                        false, std::make_error_code(std::errc::not_enough_memory), done});
                }
            }
            const auto buffer = direct_->bytes().first(want);
            auto got = decoding_->file.read_some(buffer);
            if (!got) {
                return std::unexpected(CopyFailure{false, got.error(), done});
            }
            if (*got == 0) {
                at_end_ = true;
                return done;
            }
            decoding_->bytes_read += *got;
            if (auto written = out.write_all(buffer.first(*got)); !written) {
                return std::unexpected(CopyFailure{true, written.error(), done});
            }
            done += *got;
            continue;
        }
        auto piece = read_some(std::min(want, CAPACITY));
        if (!piece) {
            return std::unexpected(CopyFailure{false, piece.error(), done});
        }
        if (piece->empty()) {
            break;
        }
        if (auto written = out.write_all(*piece); !written) {
            return std::unexpected(CopyFailure{true, written.error(), done});
        }
        done += piece->size();
    }
    return done;
}

IoResult<std::span<const std::uint8_t>> StreamReader::read(std::size_t n) {
    n = std::min(n, CAPACITY);
    auto piece = read_some(n);
    if (!piece || piece->size() == n || piece->empty()) {
        return piece;
    }
    // The piece spans runs: put it together.
    joint_.assign(piece->begin(), piece->end());
    while (joint_.size() < n) {
        auto more = read_some(n - joint_.size());
        if (!more) {
            return std::unexpected(more.error());
        }
        if (more->empty()) {
            break;
        }
        joint_.insert(joint_.end(), more->begin(), more->end());
    }
    return std::span<const std::uint8_t>(joint_);
}

}  // namespace tolvane
