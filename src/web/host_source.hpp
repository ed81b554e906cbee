// SPDX-License-Identifier: MIT
// An update image the host holds, read from its first byte a slice at a time and decoded on the
// way when it is compressed: memory stays at two slices whatever the image's size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "files/decompress.hpp"

namespace tolvane::web {

class HostSource {
  public:
    // The most peek() gives at once, and the most read_some() gives.
    static constexpr std::size_t SLICE = 1024 * 1024;

    // Opens the host's source and recognises its format; an error for an unknown source or a
    // compressed image whose decoder this build lacks.
    static IoResult<HostSource> open(std::uint32_t source);

    // The next n bytes (n <= SLICE), left in place for the next read; fewer only at the end.
    IoResult<std::span<const std::uint8_t>> peek(std::size_t n);
    // At least one of the next bytes and at most n; none only at the end.
    IoResult<std::span<const std::uint8_t>> read_some(std::size_t n);
    // Moves to an offset of the image; a compressed one is decoded again from its start when the
    // offset lies behind.
    IoResult<void> seek(std::uint64_t offset);

    // The image's size, known before reading for an image that is not compressed.
    std::optional<std::uint64_t> size() const;
    std::uint64_t position() const { return position_; }
    Compression compression() const { return compression_; }
    // The bytes taken from the file so far, and the file's size.
    std::uint64_t bytes_read() const { return file_offset_; }
    std::uint64_t file_size() const { return file_size_; }

  private:
    HostSource(std::uint32_t source, std::uint64_t file_size, Compression compression);
    IoResult<void> restart();
    // Appends what comes next to the window; false at the end.
    IoResult<bool> fill();
    IoResult<std::size_t> read_file(std::span<std::uint8_t> into);

    std::uint32_t source_;
    std::uint64_t file_size_;
    Compression compression_;
    std::unique_ptr<Decoder> decoder_;
    // The image's next bytes: window_[begin_, end_).
    std::vector<std::uint8_t> window_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // The compressed bytes not yet decoded: input_[input_begin_, input_end_).
    std::vector<std::uint8_t> input_;
    std::size_t input_begin_ = 0;
    std::size_t input_end_ = 0;
    std::uint64_t file_offset_ = 0;  // the next byte of the file to read
    std::uint64_t position_ = 0;     // the offset in the image of window_[begin_]
    bool at_end_ = false;
};

}  // namespace tolvane::web
