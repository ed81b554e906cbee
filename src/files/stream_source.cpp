// The host-neutral half of image sources: recognising the format, and the stream reader.
#include "files/stream_source.hpp"

#include <algorithm>

#include "files/paths.hpp"

namespace tolvane {
namespace {

// A stream is read in pieces of a pipe's capacity, so that the writer fills the pipe again
// while the last piece is used, instead of waiting for the reader to collect a whole buffer.
constexpr std::size_t STREAM_READ = 64 * 1024;
// Compressed bytes wait here for the decoder: one read's worth.
constexpr std::size_t INPUT_CAPACITY = STREAM_READ;

}  // namespace

IoResult<OpenedImage> open_image_file(const std::string& path) {
    const bool standard_input = path == STANDARD_STREAM;
    if (!standard_input && is_directory(path)) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    auto file = standard_input ? open_standard_input() : File::open_read(path);
    if (!file) {
        return std::unexpected(file.error());
    }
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

IoResult<StreamReader> StreamReader::open(OpenedImage source) {
    std::unique_ptr<Decoder> decoder;
    if (source.compression != Compression::none) {
        auto made = make_decoder(source.compression);
        if (!made) {
            return std::unexpected(made.error());
        }
        decoder = std::move(*made);
    }
    return StreamReader(std::move(source), std::move(decoder));
}

StreamReader::StreamReader(OpenedImage source, std::unique_ptr<Decoder> decoder)
    : file_(std::move(source.file)),
      compression_(source.compression),
      decoder_(std::move(decoder)),
      output_(CAPACITY),
      bytes_read_(source.first_bytes.size()) {
    // The bytes taken to recognise the format come first, as output or as decoder input.
    std::vector<std::uint8_t>& first = source.first_bytes;
    if (decoder_) {
        input_.resize(INPUT_CAPACITY);
        std::ranges::copy(first, input_.begin());
        input_end_ = first.size();
        input_ended_ = source.ended;
    } else {
        std::ranges::copy(first, output_.begin());
        end_ = first.size();
        at_end_ = source.ended;
    }
}

IoResult<std::span<const std::uint8_t>> StreamReader::read(std::size_t n) {
    auto piece = peek(n);
    if (piece) {
        begin_ += piece->size();
    }
    return piece;
}

IoResult<std::span<const std::uint8_t>> StreamReader::peek(std::size_t n) {
    n = std::min(n, CAPACITY);
    while (end_ - begin_ < n && !at_end_) {
        if (begin_ > 0) {
            // Keep the piece contiguous: move what is left to the front.
            std::copy(output_.begin() + static_cast<std::ptrdiff_t>(begin_),
                      output_.begin() + static_cast<std::ptrdiff_t>(end_), output_.begin());
            end_ -= begin_;
            begin_ = 0;
        }
        if (auto filled = refill(); !filled) {
            return std::unexpected(filled.error());
        }
    }
    return std::span<const std::uint8_t>(output_.data() + begin_, std::min(n, end_ - begin_));
}

IoResult<void> StreamReader::read_input() {
    if (input_begin_ > 0) {
        std::copy(input_.begin() + static_cast<std::ptrdiff_t>(input_begin_),
                  input_.begin() + static_cast<std::ptrdiff_t>(input_end_), input_.begin());
        input_end_ -= input_begin_;
        input_begin_ = 0;
    }
    const std::span<std::uint8_t> space =
        std::span(input_).subspan(input_end_, std::min(STREAM_READ, input_.size() - input_end_));
    // What has arrived, so that a stream is never waited on for bytes that are not needed.
    auto got = space.empty() ? IoResult<std::size_t>(0) : file_.read_some(space);
    if (!got) {
        return std::unexpected(got.error());
    }
    input_end_ += *got;
    bytes_read_ += *got;
    input_ended_ = !space.empty() && *got == 0;
    return {};
}

// Adds bytes behind end_, or reaches the end.
IoResult<void> StreamReader::refill() {
    const std::span<std::uint8_t> space = std::span(output_).subspan(end_);
    if (!decoder_) {
        const auto piece = space.first(std::min(STREAM_READ, space.size()));
        // What has arrived, so that a stream is never waited on for bytes that are not needed.
        auto got = file_.read_some(piece);
        if (!got) {
            return std::unexpected(got.error());
        }
        end_ += *got;
        bytes_read_ += *got;
        at_end_ = *got == 0;
        return {};
    }
    for (;;) {
        if (input_begin_ == input_end_ && !input_ended_) {
            if (auto got = read_input(); !got) {
                return got;
            }
        }
        const std::span<const std::uint8_t> pending(input_.data() + input_begin_,
                                                    input_end_ - input_begin_);
        auto step = decoder_->decode(pending, space, input_ended_);
        if (!step) {
            return std::unexpected(step.error());
        }
        input_begin_ += step->consumed;
        end_ += step->produced;
        if (step->produced > 0) {
            return {};
        }
        if (step->consumed > 0) {
            continue;
        }
        // No progress: the decoder needs more input than it has, or the input is over.
        if (!input_ended_ && input_end_ - input_begin_ < input_.size()) {
            if (auto got = read_input(); !got) {
                return got;
            }
            continue;
        }
        if (input_ended_ && input_begin_ == input_end_) {
            if (!decoder_->complete()) {
                return std::unexpected(decode_error(compression_, DecodeFault::truncated));
            }
            at_end_ = true;
            return {};
        }
        return std::unexpected(decode_error(compression_, DecodeFault::corrupt));
    }
}

}  // namespace tolvane
