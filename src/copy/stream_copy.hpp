// SPDX-License-Identifier: MIT
// Copying and digesting a counted run of bytes in pieces of PAGE_SIZE, so memory stays at one
// piece whatever the size. Both start where the streams stand and leave them just after what
// they moved. A source that ends early is not an error here: the count they return tells.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

#include "copy/md5.hpp"
#include "files/file.hpp"

namespace tolvane {

inline constexpr std::size_t PAGE_SIZE = 2048;

template <class R>
concept PieceReader = requires(R& reader, std::size_t n) {
    { reader.read(n) } -> std::same_as<IoResult<std::span<const std::uint8_t>>>;
};

template <class W>
concept PieceWriter = requires(W& writer, std::span<const std::uint8_t> bytes) {
    { writer.write(bytes) } -> std::same_as<IoResult<void>>;
};

struct StreamError {
    enum class Side { read, write, digest, cancelled } side;
    std::error_code error;
    std::uint64_t done = 0;  // bytes moved before the failure
};

template <class T>
using StreamResult = std::expected<T, StreamError>;

struct DigestResult {
    std::string hex;  // 32 lowercase hexadecimal characters
    std::uint64_t digested = 0;
};

// Called after each piece with the bytes moved so far, for progress display; asked before
// each piece whether to stop.
struct PieceObserver {
    virtual void advanced(std::uint64_t done) = 0;
    virtual bool cancelled() const { return false; }

  protected:
    ~PieceObserver() = default;
};

// The piece loop. The count falls by the piece requested, not by what arrived, so a source
// that ends early still makes ceil(count / PAGE_SIZE) requests and the result is short.
template <PieceReader R, class Consume>
StreamResult<std::uint64_t> for_each_piece(R& in, std::uint64_t count, Consume&& consume,
                                           PieceObserver* observer = nullptr) {
    std::uint64_t done = 0;
    while (count > 0) {
        if (observer != nullptr && observer->cancelled()) {
            return std::unexpected(StreamError{StreamError::Side::cancelled, {}, done});
        }
        const std::size_t piece = count < PAGE_SIZE ? static_cast<std::size_t>(count) : PAGE_SIZE;
        auto bytes = in.read(piece);
        if (!bytes) {
            return std::unexpected(StreamError{StreamError::Side::read, bytes.error(), done});
        }
        if (auto consumed = consume(*bytes); !consumed) {
            return std::unexpected(
                StreamError{consumed.error().side, consumed.error().error, done});
        }
        done += bytes->size();
        count -= piece;
        if (observer != nullptr) {
            observer->advanced(done);
        }
    }
    return done;
}

template <PieceReader R, PieceWriter W>
StreamResult<std::uint64_t> copy_pieces(W& out, R& in, std::uint64_t count,
                                        PieceObserver* observer = nullptr) {
    return for_each_piece(
        in, count,
        [&](std::span<const std::uint8_t> bytes) -> StreamResult<void> {
            if (auto written = out.write(bytes); !written) {
                return std::unexpected(StreamError{StreamError::Side::write, written.error()});
            }
            return {};
        },
        observer);
}

template <PieceReader R>
StreamResult<DigestResult> compute_md5(R& in, std::uint64_t count,
                                       PieceObserver* observer = nullptr) {
    const auto digest_failure = [] {
        return std::unexpected(
            StreamError{StreamError::Side::digest, std::make_error_code(std::errc::not_supported)});
    };
    auto md5 = Md5::create();
    if (!md5) {
        return digest_failure();
    }
    auto done = for_each_piece(
        in, count,
        [&](std::span<const std::uint8_t> bytes) -> StreamResult<void> {
            if (!md5->update(bytes)) {
                return std::unexpected(StreamError{StreamError::Side::digest,
                                                   std::make_error_code(std::errc::not_supported)});
            }
            return {};
        },
        observer);
    if (!done) {
        return std::unexpected(done.error());
    }
    auto digest = md5->finish();
    if (!digest) {
        return digest_failure();
    }
    return DigestResult{to_hex(*digest), *done};
}

// Copies count bytes between files. Where both are regular files on a host that can copy
// inside the kernel, the same bytes move that way; otherwise, and whenever the kernel
// declines, the piece loop runs. The result and the stream positions are the same.
StreamResult<std::uint64_t> save_file(BufferedWriter& out, BufferedReader& in, std::uint64_t count,
                                      PieceObserver* observer = nullptr);

// The piece loop alone, for comparison and for hosts without a kernel copy.
StreamResult<std::uint64_t> save_file_by_pieces(BufferedWriter& out, BufferedReader& in,
                                                std::uint64_t count,
                                                PieceObserver* observer = nullptr);

}  // namespace tolvane
