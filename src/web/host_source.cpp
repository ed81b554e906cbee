// SPDX-License-Identifier: MIT
#include "web/host_source.hpp"

#include <algorithm>
#include <cstring>

#include "web/host.hpp"

namespace tolvane::web {

IoResult<HostSource> HostSource::open(std::uint32_t source) {
    const double size = tolvane_host_source_size(source);
    if (size < 0) {
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    HostSource opened(source, static_cast<std::uint64_t>(size), Compression::none);
    auto magic = opened.peek(MAGIC_SIZE);
    if (!magic) {
        return std::unexpected(magic.error());
    }
    const Compression compression = detect_compression(*magic);
    if (compression == Compression::none) {
        return opened;
    }
    HostSource decoded(source, opened.file_size_, compression);
    if (auto started = decoded.restart(); !started) {
        return std::unexpected(started.error());
    }
    return decoded;
}

HostSource::HostSource(std::uint32_t source, std::uint64_t file_size, Compression compression)
    : source_(source),
      file_size_(file_size),
      compression_(compression),
      window_(2 * SLICE),
      input_(compression == Compression::none ? 0 : SLICE) {}

IoResult<void> HostSource::restart() {
    begin_ = end_ = input_begin_ = input_end_ = 0;
    file_offset_ = position_ = 0;
    at_end_ = false;
    if (compression_ != Compression::none) {
        auto decoder = make_decoder(compression_);
        if (!decoder) {
            return std::unexpected(decoder.error());
        }
        decoder_ = std::move(*decoder);
    }
    return {};
}

std::optional<std::uint64_t> HostSource::size() const {
    if (compression_ != Compression::none) {
        return std::nullopt;
    }
    return file_size_;
}

IoResult<std::size_t> HostSource::read_file(std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size() && file_offset_ < file_size_) {
        const std::int32_t count =
            tolvane_host_source_read(source_, static_cast<double>(file_offset_), into.data() + got,
                                     static_cast<std::uint32_t>(into.size() - got));
        if (count < 0) {
            return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        if (count == 0) {
            break;  // the file became shorter while it was read
        }
        got += static_cast<std::size_t>(count);
        file_offset_ += static_cast<std::uint64_t>(count);
    }
    return got;
}

IoResult<bool> HostSource::fill() {
    if (at_end_) {
        return false;
    }
    if (begin_ > 0) {
        std::memmove(window_.data(), window_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    const auto room = std::span(window_).subspan(end_);
    if (compression_ == Compression::none) {
        auto got = read_file(room);
        if (!got) {
            return std::unexpected(got.error());
        }
        end_ += *got;
        at_end_ = *got == 0;
        return !at_end_;
    }
    for (;;) {
        if (input_begin_ == input_end_) {
            auto got = read_file(input_);
            if (!got) {
                return std::unexpected(got.error());
            }
            input_begin_ = 0;
            input_end_ = *got;
        }
        const bool input_ended = file_offset_ >= file_size_;
        const auto input = std::span(input_).subspan(input_begin_, input_end_ - input_begin_);
        auto step = decoder_->decode(input, room, input_ended);
        if (!step) {
            return std::unexpected(step.error());
        }
        input_begin_ += step->consumed;
        end_ += step->produced;
        if (step->produced > 0) {
            return true;
        }
        const bool stuck = step->consumed == 0;
        if (input_ended && (input_begin_ == input_end_ || stuck)) {
            if (input_begin_ < input_end_) {
                return std::unexpected(decode_error(compression_, decoder_->complete()
                                                                      ? DecodeFault::trailing_data
                                                                      : DecodeFault::corrupt));
            }
            if (!decoder_->complete()) {
                return std::unexpected(decode_error(compression_, DecodeFault::truncated));
            }
            at_end_ = true;
            return false;
        }
        if (stuck && input_begin_ < input_end_) {
            // The decoder waits for more than this slice holds: keep what is left in front.
            std::memmove(input_.data(), input_.data() + input_begin_, input_end_ - input_begin_);
            input_end_ -= input_begin_;
            input_begin_ = 0;
            auto got = read_file(std::span(input_).subspan(input_end_));
            if (!got) {
                return std::unexpected(got.error());
            }
            input_end_ += *got;
        }
    }
}

IoResult<std::span<const std::uint8_t>> HostSource::peek(std::size_t n) {
    n = std::min(n, SLICE);
    while (end_ - begin_ < n) {
        auto more = fill();
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            break;
        }
    }
    const std::size_t count = std::min(n, end_ - begin_);
    return std::span<const std::uint8_t>(window_.data() + begin_, count);
}

IoResult<std::span<const std::uint8_t>> HostSource::read_some(std::size_t n) {
    n = std::min(n, SLICE);
    if (begin_ == end_) {
        auto more = fill();
        if (!more) {
            return std::unexpected(more.error());
        }
    }
    const std::size_t count = std::min(n, end_ - begin_);
    const std::span<const std::uint8_t> bytes(window_.data() + begin_, count);
    begin_ += count;
    position_ += count;
    return bytes;
}

IoResult<void> HostSource::seek(std::uint64_t offset) {
    if (compression_ == Compression::none) {
        begin_ = end_ = 0;
        at_end_ = false;
        file_offset_ = position_ = std::min(offset, file_size_);
        return {};
    }
    if (offset < position_) {
        if (auto started = restart(); !started) {
            return started;
        }
    }
    while (position_ < offset) {
        auto skipped =
            read_some(static_cast<std::size_t>(std::min<std::uint64_t>(SLICE, offset - position_)));
        if (!skipped) {
            return std::unexpected(skipped.error());
        }
        if (skipped->empty()) {
            break;
        }
    }
    return {};
}

}  // namespace tolvane::web
