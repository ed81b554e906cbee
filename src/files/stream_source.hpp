// SPDX-License-Identifier: MIT
// Where an update image is read from. A regular file that is not compressed is read in place
// (sizes, seeks, the kernel copy). Everything else is a stream read once from start to end:
// standard input ("-"), a pipe, a named pipe, a device, and every compressed image, decoded on
// the way. Each host has its half: stream_source_posix.cpp, stream_source_windows.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/decompress.hpp"
#include "files/file.hpp"
#include "jobs/memory_budget.hpp"
#include "tolvane/process.hpp"  // STANDARD_STREAM

namespace tolvane {

struct OpenedImage {
    File file;
    bool in_place = false;  // a regular file holding the image itself
    Compression compression = Compression::none;
    std::vector<std::uint8_t> first_bytes;  // read to recognise the format; a stream starts here
    bool ended = false;                     // reading them reached the end of the stream
};

// Opens path for reading ("-": standard input, in binary mode) and recognises its format. A
// regular file is left at its start; from a stream the first bytes have been taken. A
// directory is refused (std::errc::is_a_directory).
// With cancel, a wait for a pipe ends with std::errc::operation_canceled once *cancel is set.
IoResult<OpenedImage> open_image_file(const std::string& path,
                                      const std::atomic<bool>* cancel = nullptr);

// Reads a stream once, decoding it when it is compressed: pieces of up to CAPACITY bytes,
// contiguous, fewer only at the end. For a compressed stream the end is where the last
// compressed stream ends and the input ends with it; a truncated or damaged stream, or other
// bytes behind it, is a read error. A compressed stream is decoded on a thread of its own, a
// few pieces ahead of the reader, so that decoding and whatever the reader does with the bytes
// overlap; its decoder draws its memory from decoder_memory_budget(), and gives it back when
// the stream has ended or the reader goes away.
class StreamReader {
  public:
    static constexpr std::size_t CAPACITY = 128 * 1024;
    static IoResult<StreamReader> open(OpenedImage source);
    StreamReader(StreamReader&&) noexcept;
    StreamReader& operator=(StreamReader&&) noexcept;
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    ~StreamReader();

    // n bytes (at most CAPACITY), fewer only at the end.
    IoResult<std::span<const std::uint8_t>> read(std::size_t n);
    // The same bytes read(n) would give, left in place for the next read.
    IoResult<std::span<const std::uint8_t>> peek(std::size_t n);
    // Up to n bytes where they lie in the reader's buffer, with no copy: at least one byte,
    // none only at the end.
    IoResult<std::span<const std::uint8_t>> read_some(std::size_t n);
    // Moves up to count bytes into out, fewer only where the stream ends; returns how many.
    // A plain stream is read in large pieces straight into a buffer that is written as it
    // fills; decoded bytes go from the reader's buffer to the file with no copy between. A
    // failure says whether reading or writing failed.
    struct CopyFailure {
        bool writing = false;
        std::error_code error;
        std::uint64_t done = 0;
    };
    std::expected<std::uint64_t, CopyFailure> copy_to(
        File& out, std::uint64_t count, const std::function<bool(std::uint64_t)>& going_on);
    // Bytes taken from the file so far: the compressed size once the end was reached.
    std::uint64_t bytes_read() const;
    Compression compression() const { return compression_; }

  private:
    struct Decoding;
    StreamReader(OpenedImage source, std::unique_ptr<Decoder> decoder);
    // Makes current_ the next run of bytes; empty at the end.
    IoResult<void> next_run();
    // read_some() from the runs, past what peek() put aside.
    IoResult<std::span<const std::uint8_t>> read_from_runs(std::size_t n);
    // Stops the thread that decodes ahead, if one runs, and waits for it.
    void stop_decoding();

    Compression compression_;
    std::unique_ptr<Decoding> decoding_;
    std::span<const std::uint8_t> current_;  // what is left of the run being read
    bool holding_ = false;                   // current_ lies in a run the thread handed over
    bool at_end_ = false;
    std::vector<std::uint8_t> joint_;   // a piece that spans two runs, put together
    std::vector<std::uint8_t> peeked_;  // bytes peek() took from the runs, read before them
    std::size_t peeked_begin_ = 0;
    std::optional<LineAlignedBuffer> direct_;  // copy_to()'s reads of a plain stream
};

// The budget that every stream reader's decoder draws from: DECODER_MEMORY_BUDGET.
MemoryBudget& decoder_memory_budget();

// Standard output as a file, for an image written there (binary mode on Windows). The handle
// is a duplicate: closing it leaves standard output itself open.
IoResult<File> open_standard_output();
bool standard_output_is_terminal();
// True when standard output is the file at path (a shell redirect onto an input).
bool standard_output_is(const std::string& path);

// Standard input as a file (binary mode on Windows); a duplicate, like standard output's.
IoResult<File> open_standard_input();
// Gives a pipe more room where the host allows it (Linux); anything else is left alone.
void widen_pipe(const File& file);

}  // namespace tolvane
