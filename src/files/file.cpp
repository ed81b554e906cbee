// SPDX-License-Identifier: MIT
// The host-neutral half of files: the buffered piece readers and writers.
#include "files/file.hpp"

#include <algorithm>
#include <cstdlib>

#include "files/native.hpp"

namespace tolvane {

// Turns many small reads and writes into few large calls on a File, through a buffer that starts
// on a cache line. The reader's unread bytes lie between begin_ and end_; peek refills and read
// advances past what peek gave, so a span stays good only until a later call refills the buffer.
// The writer gathers bytes up to used_, and its owner must call flush after the last write.
std::string describe_error(const std::error_code& error) {
#if defined(_WIN32)
    // The C++ library's text comes in the ANSI code page; the lines are UTF-8.
    if (error.category() == std::system_category()) {
        return system_message(error.value());
    }
#endif
    return error.message();
}

void LineAlignedBuffer::Free::operator()(std::uint8_t* storage) const {
    std::free(storage);
}

LineAlignedBuffer::LineAlignedBuffer(std::uint8_t* storage, std::size_t size) : storage_(storage) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
    // An address 16 past a line gives a skip of 48; one already on a line gives 0 through the
    // outer remainder. The skip is at most 63, which the extra ALIGNMENT - 1 bytes allocated
    // cover.
    const std::size_t skip = (ALIGNMENT - address % ALIGNMENT) % ALIGNMENT;
    bytes_ = std::span(storage_.get() + skip, size);
}

LineAlignedBuffer::LineAlignedBuffer(std::size_t size)
    : LineAlignedBuffer(static_cast<std::uint8_t*>(malloc_or_end(size + ALIGNMENT - 1)), size) {}

std::optional<LineAlignedBuffer> LineAlignedBuffer::try_allocate(std::size_t size) {
    void* storage = std::malloc(size + ALIGNMENT - 1);
    if (storage == nullptr) {
        return std::nullopt;
    }
    return LineAlignedBuffer(static_cast<std::uint8_t*>(storage), size);
}

BufferedReader::BufferedReader(File& file, std::size_t capacity) : file_(file), buffer_(capacity) {}

BufferedReader::BufferedReader(File& file, LineAlignedBuffer buffer)
    : file_(file), buffer_(std::move(buffer)) {}

IoResult<std::span<const std::uint8_t>> BufferedReader::read(std::size_t n) {
    auto piece = peek(n);
    if (piece) {
        begin_ += piece->size();
    }
    return piece;
}

IoResult<std::span<const std::uint8_t>> BufferedReader::peek(std::size_t n) {
    // A request above the capacity is cut to it, so such a short piece does not mean the end.
    n = std::min(n, buffer_.bytes().size());
    if (end_ - begin_ < n && !at_end_) {
        // Keep the piece contiguous: move the few bytes left to the front, then refill.
        const auto buffer = buffer_.bytes();
        std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer.begin() + static_cast<std::ptrdiff_t>(end_), buffer.begin());
        // Both indices move before the read, so a failed read leaves the unread bytes in place.
        end_ -= begin_;
        begin_ = 0;
        auto got = file_.read(buffer.subspan(end_));
        if (!got) {
            return std::unexpected(got.error());
        }
        // File::read stops short only at the end, so later peeks need no further call.
        if (end_ + *got < buffer.size()) {
            at_end_ = true;
        }
        end_ += *got;
    }
    return std::span<const std::uint8_t>(buffer_.bytes().data() + begin_,
                                         std::min(n, end_ - begin_));
}

IoResult<void> BufferedReader::seek(std::uint64_t offset) {
    begin_ = end_ = 0;
    at_end_ = false;
    auto at = file_.seek(offset);
    if (!at) {
        return std::unexpected(at.error());
    }
    return {};
}

IoResult<void> BufferedReader::sync_file_position() {
    auto at = file_.position();
    if (!at) {
        return std::unexpected(at.error());
    }
    // With 262144 bytes buffered and 100 taken, the file goes back 262044 bytes, to offset 100.
    return seek(*at - (end_ - begin_));
}

BufferedWriter::BufferedWriter(File& file) : file_(file), buffer_(CAPACITY) {}

IoResult<void> BufferedWriter::write(std::span<const std::uint8_t> bytes) {
    if (used_ + bytes.size() > CAPACITY) {
        if (auto flushed = flush(); !flushed) {
            return flushed;
        }
        // Checked after the flush, so that earlier bytes reach the file first.
        if (bytes.size() >= CAPACITY) {
            return file_.write_all(bytes);
        }
    }
    std::copy(bytes.begin(), bytes.end(),
              buffer_.bytes().begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += bytes.size();
    return {};
}

IoResult<void> BufferedWriter::flush() {
    if (used_ == 0) {
        return {};
    }
    auto written = file_.write_all(buffer_.bytes().first(used_));
    // Reset after a failure too: part may already be written, and a second flush would repeat it.
    used_ = 0;
    return written;
}

}  // namespace tolvane
