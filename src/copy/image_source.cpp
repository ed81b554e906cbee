// SPDX-License-Identifier: MIT
#include "copy/image_source.hpp"

#include <algorithm>
#include <utility>

#include "files/stream_source.hpp"

namespace tolvane {
namespace {

// copy_to() into a writer of its own over out, flushed at the end.
StreamResult<std::uint64_t> copy_through_writer(ImageSource& source, File& out, std::uint64_t count,
                                                PieceObserver* observer) {
    BufferedWriter writer(out);
    auto copied = source.copy_to(writer, count, observer);
    if (!copied) {
        return copied;
    }
    if (auto flushed = writer.flush(); !flushed) {
        return std::unexpected(StreamError{StreamError::Side::write, flushed.error(), *copied});
    }
    return copied;
}

// A regular file holding the image itself: sizes, seeks and the kernel copy.
class FileInPlace final : public ImageSource {
  public:
    FileInPlace(OpenedImage opened, std::optional<FileIdentity> identity, std::uint64_t size,
                LineAlignedBuffer buffer)
        : ImageSource(std::move(identity), opened.compression),
          file_(std::move(opened.file)),
          reader_(file_, std::move(buffer)),
          size_(size) {}

    IoResult<std::span<const std::uint8_t>> read(std::size_t n) override {
        auto piece = reader_.read(n);
        if (piece) {
            position_ += piece->size();
        }
        return piece;
    }
    IoResult<std::span<const std::uint8_t>> peek(std::size_t n) override { return reader_.peek(n); }
    IoResult<std::span<const std::uint8_t>> read_some(std::size_t n) override { return read(n); }

    StreamResult<std::uint64_t> copy_to(BufferedWriter& out, std::uint64_t count,
                                        PieceObserver* observer) override {
        auto copied = save_file(out, reader_, count, observer);
        if (copied) {
            position_ += *copied;
        }
        return copied;
    }

    StreamResult<std::uint64_t> copy_to_file(File& out, std::uint64_t count,
                                             PieceObserver* observer) override {
        return copy_through_writer(*this, out, count, observer);
    }

    std::optional<std::uint64_t> size() const override { return size_; }
    IoResult<void> seek(std::uint64_t offset) override {
        if (auto at = reader_.seek(offset); !at) {
            return at;
        }
        position_ = offset;
        return {};
    }
    const File* file_in_place() const override { return &file_; }
    std::uint64_t bytes_read() const override { return position_; }
    void digest_reads(Md5*, std::uint64_t) override {}
    bool reads_digested() const override { return true; }

  private:
    File file_;
    BufferedReader reader_;  // over file_
    std::uint64_t size_;
};

// A stream read once, decoded on the way when it is compressed.
class ImageStream final : public ImageSource {
  public:
    ImageStream(StreamReader stream, std::optional<FileIdentity> identity)
        : ImageSource(std::move(identity), stream.compression()), stream_(std::move(stream)) {}

    IoResult<std::span<const std::uint8_t>> read(std::size_t n) override {
        return taken(stream_.read(n));
    }
    IoResult<std::span<const std::uint8_t>> peek(std::size_t n) override { return stream_.peek(n); }
    IoResult<std::span<const std::uint8_t>> read_some(std::size_t n) override {
        return taken(stream_.read_some(n));
    }

    StreamResult<std::uint64_t> copy_to(BufferedWriter& out, std::uint64_t count,
                                        PieceObserver* observer) override {
        return copy_pieces(out, *this, count, observer);
    }

    StreamResult<std::uint64_t> copy_to_file(File& out, std::uint64_t count,
                                             PieceObserver* observer) override {
        if (tap_ != nullptr) {
            return copy_through_writer(*this, out, count, observer);  // read() digests
        }
        bool cancelled = false;
        auto copied = stream_.copy_to(out, count, [&](std::uint64_t done) {
            if (observer != nullptr) {
                if (done > 0) {
                    observer->advanced(done);
                }
                cancelled = observer->cancelled();
            }
            return !cancelled;
        });
        if (!copied) {
            position_ += copied.error().done;
            const auto side =
                copied.error().writing ? StreamError::Side::write : StreamError::Side::read;
            return std::unexpected(StreamError{side, copied.error().error, copied.error().done});
        }
        position_ += *copied;
        if (cancelled) {
            return std::unexpected(StreamError{StreamError::Side::cancelled, {}, *copied});
        }
        if (observer != nullptr) {
            observer->advanced(*copied);
        }
        return *copied;
    }

    std::optional<std::uint64_t> size() const override { return std::nullopt; }
    IoResult<void> seek(std::uint64_t) override {
        return std::unexpected(std::make_error_code(std::errc::invalid_seek));
    }
    const File* file_in_place() const override { return nullptr; }
    std::uint64_t bytes_read() const override { return stream_.bytes_read(); }
    void digest_reads(Md5* md5, std::uint64_t end) override {
        tap_ = md5;
        tap_end_ = end;
    }
    bool reads_digested() const override { return !tap_failed_; }

  private:
    // A piece read at position_: the part of it before the end of the digest goes into the
    // digest too.
    IoResult<std::span<const std::uint8_t>> taken(IoResult<std::span<const std::uint8_t>> piece) {
        if (!piece) {
            return piece;
        }
        if (tap_ != nullptr && position_ < tap_end_) {
            const auto count = static_cast<std::size_t>(
                std::min<std::uint64_t>(piece->size(), tap_end_ - position_));
            tap_failed_ |= !tap_->update(piece->first(count));
        }
        position_ += piece->size();
        return piece;
    }

    StreamReader stream_;
    Md5* tap_ = nullptr;
    std::uint64_t tap_end_ = 0;
    bool tap_failed_ = false;
};

}  // namespace

IoResult<std::unique_ptr<ImageSource>> ImageSource::open(const std::string& path,
                                                         const std::atomic<bool>* cancel) {
    auto opened = open_image_file(path, cancel);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    auto identity = identity_of(opened->file);
    if (!opened->in_place) {
        auto stream = StreamReader::open(std::move(*opened));
        if (!stream) {
            return std::unexpected(stream.error());
        }
        return std::make_unique<ImageStream>(std::move(*stream), std::move(identity));
    }
    auto size = opened->file.size();
    if (!size) {
        return std::unexpected(size.error());
    }
    // Memory the system refuses fails this image alone (verify reads many at once).
    auto buffer = LineAlignedBuffer::try_allocate(CAPACITY);
    if (!buffer) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    return std::make_unique<FileInPlace>(std::move(*opened), std::move(identity), *size,
                                         std::move(*buffer));
}

}  // namespace tolvane
