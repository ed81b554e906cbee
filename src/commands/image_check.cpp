// SPDX-License-Identifier: MIT
#include "commands/image_check.hpp"

#include <algorithm>
#include <vector>

#include "commands/failure.hpp"
#include "copy/md5.hpp"
#include "files/file.hpp"
#include "files/paths.hpp"
#include "files/stream_source.hpp"

namespace tolvane {

// Reads an update image through ImageCheck and an MD5 digest, and returns either a report on it or
// the reason it could not be read. check_image_at joins the two stages: open_image supplies the
// source, and check_image peeks at the head, then feeds piece after piece to the check and the
// digest. inspect_head performs the head step alone, on bytes already in memory.
Failure unreadable_line(const std::string& path, const Unreadable& unreadable) {
    return unreadable_line(path, unreadable, error_text);
}

std::string unreadable_reason(const Unreadable& unreadable) {
    return unreadable_reason(unreadable, error_text);
}

ImageInfo unreadable_report(const std::string& path, const Unreadable& unreadable) {
    return unreadable_report(path, unreadable, error_text);
}

std::expected<std::unique_ptr<ImageSource>, Unreadable> open_image(
    const std::string& path, const std::atomic<bool>* cancel) {
    if (path != STANDARD_STREAM) {
        // Tested before the open so that a missing path gets its own kind, and a directory is
        // refused without a system error. Standard input has no path to test.
        if (!path_exists(path)) {
            return std::unexpected(Unreadable{Unreadable::Kind::missing});
        }
        if (is_directory(path)) {
            return std::unexpected(Unreadable{Unreadable::Kind::refused});
        }
    }
    auto source = ImageSource::open(path, cancel);
    if (!source) {
        if (source.error() == std::errc::operation_canceled) {
            return std::unexpected(Unreadable{Unreadable::Kind::cancelled});
        }
        return std::unexpected(Unreadable{Unreadable::Kind::refused, source.error()});
    }
    return std::move(*source);
}

std::expected<ImageInfo, Unreadable> check_image(ImageSource& source, const std::string& path,
                                                 CommandEvents* events) {
    ImageCheck check(path, source.compression(), source.size());
    // Reads the counter at the moment of the call, so it is called only where the source has come
    // to its end. Earlier, the size would be too small.
    const auto note_compressed_size = [&] {
        if (source.compression() != Compression::none) {
            check.report().compressed_size = source.bytes_read();
        }
    };
    auto head_bytes = source.peek(HEAD_SIZE);
    if (!head_bytes) {
        return std::unexpected(read_failure(head_bytes.error()));
    }
    if (head_bytes->size() < HEAD_SIZE) {
        note_compressed_size();  // fewer bytes than a head come only at the end
    }
    // A head that fails is a finding, not a read error: the report filled so far is returned as a
    // value.
    if (!check.start(*head_bytes)) {
        return std::move(check.report());
    }
    auto md5 = Md5::create();
    if (!md5) {
        return std::unexpected(Unreadable{Unreadable::Kind::no_digest});
    }
    bool digest_failed = false;
    if (events != nullptr) {
        events->digesting(path, check.digest_end());
    }
    PieceObserver* observer = events != nullptr ? events->observer() : nullptr;
    for (;;) {
        if (observer != nullptr && observer->cancelled()) {
            return std::unexpected(Unreadable{Unreadable::Kind::cancelled});
        }
        // The minimum is taken in 64 bits before the cast, so a large remainder cannot be cut off
        // where size_t is narrower.
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(ImageSource::CAPACITY, check.read_end() - check.position()));
        if (want == 0) {
            break;
        }
        auto piece = source.read_some(want);
        if (!piece) {
            return std::unexpected(read_failure(piece.error()));
        }
        // The source ended before read_end; check.ended() below deals with that.
        if (piece->empty()) {
            break;
        }
        // With |= the right side still runs after a failure, so the check goes on taking pieces.
        // The failed digest is reported after the loop, which lets a read error or a cancel come
        // first.
        digest_failed |= !md5->update(check.take(*piece));
        if (observer != nullptr) {
            // Bytes may be read past the digested part, so progress is capped at the announced
            // total: with a digest end of 1000, position 1016 reports 1000.
            observer->advanced(std::min(check.position(), check.digest_end()));
        }
    }
    if (digest_failed) {
        return std::unexpected(Unreadable{Unreadable::Kind::no_digest});
    }
    if (!source.size()) {
        note_compressed_size();  // a stream is read to its end
    }
    const auto compare = check.ended();
    if (!compare) {
        return std::unexpected(compare.error());
    }
    // False here is not a failure: there is no digest to compare, and the report goes out as it
    // stands.
    if (*compare) {
        auto digest = md5->finish();
        if (!digest) {
            return std::unexpected(Unreadable{Unreadable::Kind::no_digest});
        }
        check.compare_digest(to_hex(*digest));
    }
    return std::move(check.report());
}

std::expected<ImageInfo, Unreadable> check_image_at(const std::string& path,
                                                    CommandEvents* events) {
    auto source = open_image(path, events != nullptr ? events->cancel_flag() : nullptr);
    if (!source) {
        return std::unexpected(source.error());
    }
    return check_image(**source, path, events);
}

ImageInfo inspect_head(std::span<const std::uint8_t> bytes, std::uint64_t file_size) {
    ImageCheck check({}, Compression::none, file_size);
    // The result of start is not needed, since the report is returned either way.
    check.start(bytes);
    return std::move(check.report());
}

}  // namespace tolvane
