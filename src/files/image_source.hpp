// SPDX-License-Identifier: MIT
// Every way an update image arrives, behind one type: a regular file read in place, standard
// input, a pipe or named pipe, a device, and a gzip, xz or zstd file or stream decoded on the
// way. The commands read an image only through it, so that each judges an image the same way
// whatever it came from; what a source can do beyond reading (tell its size, seek, copy inside
// the kernel) only makes the same work faster.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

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
    static IoResult<ImageSource> open(const std::string& path,
                                      const std::atomic<bool>* cancel = nullptr);
    ImageSource(ImageSource&&) noexcept;
    ImageSource& operator=(ImageSource&&) noexcept;
    ~ImageSource();

    // Up to n bytes of the image (n <= CAPACITY), contiguous; fewer only at its end.
    IoResult<std::span<const std::uint8_t>> read(std::size_t n);
    // The same bytes read(n) would give, left in place for the next read.
    IoResult<std::span<const std::uint8_t>> peek(std::size_t n);
    // Up to n bytes where they lie in the source's buffer, with no copy to make them
    // contiguous: at least one byte, none only at its end.
    IoResult<std::span<const std::uint8_t>> read_some(std::size_t n);
    // Copies up to count bytes to out, inside the kernel where it can; fewer only at the end.
    StreamResult<std::uint64_t> copy_to(BufferedWriter& out, std::uint64_t count,
                                        PieceObserver* observer);
    // The same straight into out, which has nothing buffered: a pipe is read in large pieces
    // straight into a buffer that is written as it fills, decoded bytes go from the decoder's
    // buffer to the file.
    StreamResult<std::uint64_t> copy_to_file(File& out, std::uint64_t count,
                                             PieceObserver* observer);

    // The image's size, known before reading it for a file read in place.
    std::optional<std::uint64_t> size() const;
    // A file read in place can be read at any offset.
    bool seekable() const;
    IoResult<void> seek(std::uint64_t offset);
    // The offset in the image of the next byte read.
    std::uint64_t position() const;

    // The file read in place, for what the host does with whole files (sharing extents); none
    // for a stream.
    const File* file_in_place() const;

    Compression compression() const;
    // The bytes taken from the file so far: for a compressed image read to its end, its size.
    std::uint64_t bytes_read() const;
    // The file opened: the compressed file, or whatever standard input is.
    const std::optional<FileIdentity>& identity() const;

    // From here on the bytes that read() and read_some() take from a stream, up to offset end
    // of the image, go into md5 as well (which outlives the reads), and copy_to_file copies
    // through them: a check of the image's own digest on the way. A file read in place is not
    // followed, as its bytes may cross inside the kernel only.
    void digest_reads(Md5* md5, std::uint64_t end);
    // False when an update of that digest failed.
    bool reads_digested() const;

  private:
    struct State;
    explicit ImageSource(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tolvane
