// SPDX-License-Identifier: MIT
// Files as move-only handles that close on every path, and buffered piece readers and writers
// over them. Each host has its half: file_posix.cpp, file_windows.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace tolvane {

template <class T>
using IoResult = std::expected<T, std::error_code>;

#if defined(_WIN32)
using NativeHandle = void*;  // a Win32 HANDLE
#else
using NativeHandle = int;  // a file descriptor
#endif

// Whether the size a new file is to be written to is known to arrive: the sizes of files read
// in place were judged against the files, while a stream's head may claim far more than the
// stream holds.
enum class SizeKnown { yes, no };

class File {
  public:
    // With cancel, a named pipe opens without waiting for its writer, and its reads wait as
    // wait_cancellable says.
    static IoResult<File> open_read(const std::string& path,
                                    const std::atomic<bool>* cancel = nullptr);
    // Opens for reading without waiting: a named pipe with no writer opens at once, so that the
    // caller can see it is not a regular file and refuse it. Reads then block as usual.
    static IoResult<File> open_read_at_once(const std::string& path);
    // Takes over a handle that is already open (a duplicate of a standard stream).
    static File adopt(NativeHandle handle) { return File(handle); }
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Up to buffer.size() bytes; fewer only at the end of the file, 0 there.
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer);
    // What one read gives: at least one byte, fewer than asked when no more has arrived yet
    // (from a pipe); 0 only at the end.
    IoResult<std::size_t> read_some(std::span<std::uint8_t> buffer);
    IoResult<void> write_all(std::span<const std::uint8_t> bytes);
    IoResult<std::uint64_t> seek(std::uint64_t offset);
    IoResult<std::uint64_t> position();
    IoResult<std::uint64_t> size() const;
    IoResult<bool> is_regular() const;
    // Closes and reports what the close reported; the destructor closes silently.
    IoResult<void> close();

    NativeHandle native() const { return handle_; }

    // For a file that is written once from start to end and committed later: the write-back
    // of what has been written is started every WRITE_BEHIND bytes, so the device works while
    // the rest arrives and the commit's own start of write-back finds little left (a 512 MiB
    // piece committed 0.1-0.2 s sooner). Hosts that cannot start it leave the file alone.
    static constexpr std::uint64_t WRITE_BEHIND = 8 * 1024 * 1024;
    void write_behind();
    // Bytes the kernel put into this file for the caller (a kernel copy).
    void wrote(std::uint64_t bytes);
    // Sets aside room for the size bytes about to be written, its size left as it is, where
    // the file system can: writing into room set aside skips its allocation on the way in and
    // at write-back (a 512 MiB copy 0.20 s -> 0.17 s on ext4). A size only claimed is set
    // aside RESERVE_AHEAD at a time ahead of the bytes written, so that a claim the stream
    // does not keep takes little from the disk. Not on file systems that share blocks between
    // files, where a kernel copy shares them rather than writing, nor on a tmpfs, where pages
    // set aside made pack slower (1.11 s against 0.91 s for 512 MiB). Where it cannot, the
    // writes allocate as they go.
    static constexpr std::uint64_t RESERVE_AHEAD = 32 * 1024 * 1024;
    void reserve(std::uint64_t size, SizeKnown known);

    // For a pipe, a device or a socket: each read waits in short slices for bytes or the end,
    // and ends with std::errc::operation_canceled once *cancel is set. A regular file, and
    // any file on a host without such waits, reads as before.
    void wait_cancellable(const std::atomic<bool>* cancel);
    // False when a read would wait for a writer: a pipe, a device or a socket with no bytes
    // (and no end) to give yet. True for anything else, and where the host cannot tell.
    bool has_bytes_waiting() const;
#if !defined(_WIN32)
    // Up to buffer.size() bytes at offset, leaving the position alone: safe beside another
    // thread that writes at the position.
    IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
#endif

  private:
    friend class ReplacementFile;
    explicit File(NativeHandle handle) : handle_(handle) {}
#if defined(_WIN32)
    NativeHandle handle_ = nullptr;
#else
    NativeHandle handle_ = -1;
    const std::atomic<bool>* cancel_ = nullptr;
    // What write_behind, wrote and reserve keep between calls.
    struct Allocation {
        bool write_behind = false;
        std::uint64_t written = 0;
        std::uint64_t written_back = 0;  // what written was at the last start of write-back
        std::uint64_t reserved = 0;      // room set aside from offset 0
        std::uint64_t claimed = 0;       // how far room is set aside as the bytes arrive
    } allocation_;
    void set_aside(std::uint64_t end);
    // The wait each read makes first; at once for a file without a cancellable wait.
    IoResult<void> wait_readable() const;
#endif
};

// The system's text for an error, in UTF-8 on every host: what the public error_text gives.
std::string describe_error(const std::error_code& error);

// malloc's memory, or, as operator new does, the new handler frees some or ends the process.
// For what is freed with free(). Inline: the page's engine has the decoders without this file
// layer's sources.
inline void* malloc_or_end(std::size_t size) {
    void* storage = std::malloc(size);
    while (storage == nullptr) {
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            std::abort();
        }
        handler();
        storage = std::malloc(size);
    }
    return storage;
}

// A fixed-size byte buffer that starts on a cache line. The kernel copied a cached file into a
// buffer 16 bytes past a cache line, where a large block from malloc starts, four times as
// slowly as into one on a line (0.2 s against 0.05 s for 512 MiB).
class LineAlignedBuffer {
  public:
    static constexpr std::size_t ALIGNMENT = 64;
    // Memory that cannot be had ends the process as new does (its handler says so).
    explicit LineAlignedBuffer(std::size_t size);
    // Empty where the memory cannot be had: for one image's buffers among many (verify), so
    // that the image fails with its line and the others go on.
    static std::optional<LineAlignedBuffer> try_allocate(std::size_t size);
    LineAlignedBuffer(LineAlignedBuffer&&) noexcept = default;
    LineAlignedBuffer& operator=(LineAlignedBuffer&&) noexcept = default;
    LineAlignedBuffer(const LineAlignedBuffer&) = delete;
    LineAlignedBuffer& operator=(const LineAlignedBuffer&) = delete;

    std::span<std::uint8_t> bytes() const { return bytes_; }

  private:
    struct Free {
        void operator()(std::uint8_t* storage) const;
    };
    LineAlignedBuffer(std::uint8_t* storage, std::size_t size);
    std::unique_ptr<std::uint8_t, Free> storage_;  // left untouched until used
    std::span<std::uint8_t> bytes_;
};

// Reads pieces out of a large buffer, so that each piece costs no system call.
class BufferedReader {
  public:
    static constexpr std::size_t CAPACITY = 256 * 1024;
    // capacity: the bytes one system call reads, at least the largest piece asked for.
    explicit BufferedReader(File& file, std::size_t capacity = CAPACITY);
    // Over a buffer taken beforehand (its size is the capacity).
    BufferedReader(File& file, LineAlignedBuffer buffer);

    // Up to n bytes (n <= the capacity), contiguous; fewer only at the end of the file.
    IoResult<std::span<const std::uint8_t>> read(std::size_t n);
    // The same bytes read(n) would give, left in place for the next read.
    IoResult<std::span<const std::uint8_t>> peek(std::size_t n);
    // Moves to an offset from the start; what was buffered is dropped.
    IoResult<void> seek(std::uint64_t offset);
    // Puts the file at the position the reader has reached, dropping the buffer, so the
    // file can be read directly.
    IoResult<void> sync_file_position();
    File& file() { return file_; }

  private:
    File& file_;
    LineAlignedBuffer buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
};

class BufferedWriter {
  public:
    static constexpr std::size_t CAPACITY = 256 * 1024;
    explicit BufferedWriter(File& file);

    IoResult<void> write(std::span<const std::uint8_t> bytes);
    IoResult<void> flush();
    File& file() { return file_; }

  private:
    File& file_;
    LineAlignedBuffer buffer_;
    std::size_t used_ = 0;
};

}  // namespace tolvane
