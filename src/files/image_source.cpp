// SPDX-License-Identifier: MIT
#include "files/image_source.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "files/stream_source.hpp"

namespace tolvane {

// Serves one image through either of two readers, chosen once in open() and fixed from then on:
// in_place over a plain file, or stream for everything else. Exactly one of the two is set in an
// ImageSource that open() returns, so the methods test in_place and otherwise use stream
// unchecked. They share position, which each path that consumes bytes must advance exactly once,
// and the tap, which read() and read_some() feed before they advance it.
struct ImageSource::State {
    // In place: the file and a reader over it (which holds on to the file, so the state
    // does not move). A stream: the stream reader, which owns its file.
    File file;
    std::optional<BufferedReader> in_place;
    std::optional<StreamReader> stream;
    std::optional<std::uint64_t> size;
    std::optional<FileIdentity> identity;
    Compression compression = Compression::none;
    std::uint64_t position = 0;
    Md5* tap = nullptr;
    std::uint64_t tap_end = 0;
    bool tap_failed = false;

    // The part of a piece read from position that lies before the end of the digest.
    void digest(std::span<const std::uint8_t> piece) {
        // position is still the offset of the piece's first byte here, so callers digest first and
        // advance after. With position 100, tap_end 150 and a piece of 80 bytes, count is 50 and
        // the last 30 bytes stay out of the digest.
        if (tap == nullptr || in_place || position >= tap_end) {
            return;
        }
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), tap_end - position));
        tap_failed |= !tap->update(piece.first(count));
    }
};

ImageSource::ImageSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A move hands over only the pointer: State keeps its address, so the reader's hold on
// state_->file stays valid. The source moved from has a null state_ and can only be destroyed or
// assigned to.
ImageSource::ImageSource(ImageSource&&) noexcept = default;
ImageSource& ImageSource::operator=(ImageSource&&) noexcept = default;
ImageSource::~ImageSource() = default;

IoResult<ImageSource> ImageSource::open(const std::string& path, const std::atomic<bool>* cancel) {
    auto opened = open_image_file(path, cancel);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    auto state = std::make_unique<State>();
    // Identity and compression are taken while opened still owns the file; both branches below
    // move it away.
    state->identity = identity_of(opened->file);
    state->compression = opened->compression;
    if (opened->in_place) {
        auto size = opened->file.size();
        if (!size) {
            return std::unexpected(size.error());
        }
        state->size = *size;
        state->file = std::move(opened->file);
        // Memory the system refuses fails this image alone (verify reads many at once).
        auto buffer = LineAlignedBuffer::try_allocate(CAPACITY);
        if (!buffer) {
            return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
        }
        // The reader is built only once the file is in its final place inside State, as it refers
        // to that member.
        state->in_place.emplace(state->file, std::move(*buffer));
    } else {
        auto stream = StreamReader::open(std::move(*opened));
        if (!stream) {
            return std::unexpected(stream.error());
        }
        state->stream.emplace(std::move(*stream));
    }
    return ImageSource(std::move(state));
}

IoResult<std::span<const std::uint8_t>> ImageSource::read(std::size_t n) {
    auto piece = state_->in_place ? state_->in_place->read(n) : state_->stream->read(n);
    if (piece) {
        state_->digest(*piece);
        state_->position += piece->size();
    }
    return piece;
}

IoResult<std::span<const std::uint8_t>> ImageSource::read_some(std::size_t n) {
    auto piece = state_->in_place ? state_->in_place->read(n) : state_->stream->read_some(n);
    if (piece) {
        state_->digest(*piece);
        state_->position += piece->size();
    }
    return piece;
}

// Neither position nor the digest changes, so the read that later takes these bytes counts and
// digests them once.
IoResult<std::span<const std::uint8_t>> ImageSource::peek(std::size_t n) {
    return state_->in_place ? state_->in_place->peek(n) : state_->stream->peek(n);
}

StreamResult<std::uint64_t> ImageSource::copy_to(BufferedWriter& out, std::uint64_t count,
                                                 PieceObserver* observer) {
    // save_file works on the reader directly and bypasses read(), while copy_pieces pulls from
    // this source, so a stream's bytes pass the tap on the way.
    auto copied = state_->in_place ? save_file(out, *state_->in_place, count, observer)
                                   : copy_pieces(out, *this, count, observer);
    if (copied && state_->in_place) {
        state_->position += *copied;  // read() counted the stream's bytes already
    }
    return copied;
}

StreamResult<std::uint64_t> ImageSource::copy_to_file(File& out, std::uint64_t count,
                                                      PieceObserver* observer) {
    // A tapped stream takes this slower path because the direct copy below never calls digest().
    if (state_->in_place || state_->tap != nullptr) {
        BufferedWriter writer(out);
        auto copied = copy_to(writer, count, observer);
        if (!copied) {
            return copied;
        }
        // The writer is local, so its last bytes must reach out before success is reported.
        if (auto flushed = writer.flush(); !flushed) {
            return std::unexpected(StreamError{StreamError::Side::write, flushed.error(), *copied});
        }
        return copied;
    }
    // Kept outside the callback because a stopped copy can come back as a plain short count; this
    // flag tells it from the end of the image.
    bool cancelled = false;
    auto copied = state_->stream->copy_to(out, count, [&](std::uint64_t done) {
        if (observer != nullptr) {
            // A call with nothing done yet reports no progress but still asks about cancellation.
            if (done > 0) {
                observer->advanced(done);
            }
            cancelled = observer->cancelled();
        }
        return !cancelled;
    });
    if (!copied) {
        // The direct copy bypasses read(), so position is advanced here, on failure by the part
        // already done.
        state_->position += copied.error().done;
        const auto side =
            copied.error().writing ? StreamError::Side::write : StreamError::Side::read;
        return std::unexpected(StreamError{side, copied.error().error, copied.error().done});
    }
    state_->position += *copied;
    if (cancelled) {
        return std::unexpected(StreamError{StreamError::Side::cancelled, {}, *copied});
    }
    if (observer != nullptr) {
        observer->advanced(*copied);
    }
    return *copied;
}

std::optional<std::uint64_t> ImageSource::size() const {
    return state_->size;
}

bool ImageSource::seekable() const {
    return state_->in_place.has_value();
}

IoResult<void> ImageSource::seek(std::uint64_t offset) {
    if (!state_->in_place) {
        return std::unexpected(std::make_error_code(std::errc::invalid_seek));
    }
    // position follows only once the reader has moved, so a failed seek leaves it as it was.
    if (auto at = state_->in_place->seek(offset); !at) {
        return at;
    }
    state_->position = offset;
    return {};
}

std::uint64_t ImageSource::position() const {
    return state_->position;
}

const File* ImageSource::file_in_place() const {
    return state_->in_place ? &state_->file : nullptr;
}

Compression ImageSource::compression() const {
    return state_->compression;
}

std::uint64_t ImageSource::bytes_read() const {
    // For a compressed stream position counts decoded bytes, so the stream reader is asked for its
    // own count.
    return state_->stream ? state_->stream->bytes_read() : state_->position;
}

const std::optional<FileIdentity>& ImageSource::identity() const {
    return state_->identity;
}

// end is an offset in the image, not a length: at position 256 with end 1024, the next 768 bytes
// are digested. A null md5 turns the tap off.
void ImageSource::digest_reads(Md5* md5, std::uint64_t end) {
    state_->tap = md5;
    state_->tap_end = end;
}

// Also true when nothing was digested, as with no tap set or a file read in place.
bool ImageSource::reads_digested() const {
    return !state_->tap_failed;
}

}  // namespace tolvane
