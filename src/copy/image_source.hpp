// SPDX-License-Identifier: MIT
// Every way an update image arrives, behind one interface with two implementations: a regular
// file that is not compressed, read in place; and a stream read once from start to end
// (standard input, a pipe or named pipe, a device, and every compressed file or stream, decoded
// on the way). The commands read an image only through it, so that each judges an image the
// same way whatever it came from; what a file read in place can do beyond reading (tell its
// size, seek, copy inside the kernel) only makes the same work faster.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "copy/md5.hpp"
#include "copy/stream_copy.hpp"
#include "files/decompress.hpp"
#include "files/file.hpp"
#include "files/file_identity.hpp"

namespace tolvane {

class ImageSource {
  public:
    // The most read() and peek() give at once.
    static constexpr std::size_t CAPACITY = 128 * 1024;

    // Opens path ("-": standard input) and recognises its format. A directory is refused
    // (std::errc::is_a_directory). With cancel, waits for a pipe (its writer, its bytes) end
    // with std::errc::operation_canceled once *cancel is set.
    static IoResult<std::unique_ptr<ImageSource>> open(const std::string& path,
                                                       const std::atomic<bool>* cancel = nullptr);
    virtual ~ImageSource() = default;
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    // Up to n bytes of the image (n <= CAPACITY), contiguous; fewer only at its end.
    virtual IoResult<std::span<const std::uint8_t>> read(std::size_t n) = 0;
    // The same bytes read(n) would give, left in place for the next read.
    virtual IoResult<std::span<const std::uint8_t>> peek(std::size_t n) = 0;
    // Up to n bytes where they lie in the source's buffer, with no copy to make them
    // contiguous: at least one byte, none only at its end.
    virtual IoResult<std::span<const std::uint8_t>> read_some(std::size_t n) = 0;
    // Copies up to count bytes to out, inside the kernel where it can; fewer only at the end.
    virtual StreamResult<std::uint64_t> copy_to(BufferedWriter& out, std::uint64_t count,
                                                PieceObserver* observer) = 0;
    // The same straight into out, which has nothing buffered: a pipe is read in large pieces
    // straight into a buffer that is written as it fills, decoded bytes go from the decoder's
    // buffer to the file.
    virtual StreamResult<std::uint64_t> copy_to_file(File& out, std::uint64_t count,
                                                     PieceObserver* observer) = 0;

    // The image's size, known before reading it for a file read in place.
    virtual std::optional<std::uint64_t> size() const = 0;
    // A file read in place can be read at any offset.
    bool seekable() const { return file_in_place() != nullptr; }
    virtual IoResult<void> seek(std::uint64_t offset) = 0;
    // The offset in the image of the next byte read.
    std::uint64_t position() const { return position_; }

    // The file read in place, for what the host does with whole files (sharing extents); none
    // for a stream.
    virtual const File* file_in_place() const = 0;

    Compression compression() const { return compression_; }
    // The bytes taken from the file so far: for a compressed image read to its end, its size.
    virtual std::uint64_t bytes_read() const = 0;
    // The file opened: the compressed file, or whatever standard input is.
    const std::optional<FileIdentity>& identity() const { return identity_; }

    // From here on the bytes that read() and read_some() take from a stream, up to offset end
    // of the image, go into md5 as well (which outlives the reads), and copy_to_file copies
    // through them: a check of the image's own digest on the way. A file read in place is not
    // followed, as its bytes may cross inside the kernel only.
    virtual void digest_reads(Md5* md5, std::uint64_t end) = 0;
    // False when an update of that digest failed.
    virtual bool reads_digested() const = 0;

  protected:
    ImageSource(std::optional<FileIdentity> identity, Compression compression)
        : identity_(std::move(identity)), compression_(compression) {}

    std::uint64_t position_ = 0;

  private:
    std::optional<FileIdentity> identity_;
    Compression compression_;
};

}  // namespace tolvane
