// SPDX-License-Identifier: MIT
// The host-neutral half of the read-back digest: the serial read-back, the end of either kind,
// and how often a copy tells the read-back how far it is.
#include "copy/read_back.hpp"

#include "copy/shared_extents.hpp"

namespace tolvane {
namespace {

constexpr std::uint64_t TELL_EVERY = 256 * 1024;

}  // namespace

StreamResult<DigestResult> ReadBackDigest::read_from_start(PieceObserver* observer) {
    if (auto at = file_.seek(0); !at) {
        return std::unexpected(StreamError{StreamError::Side::read, at.error()});
    }
    BufferedReader read_back(file_);
    return compute_md5(read_back, count_, observer);
}

namespace {

// Some drivers refuse a positional read of a file that is being written (fusefat: EPERM);
// a plain read of it from the start, once the writer is done, they allow.
bool positional_read_refused(const StreamError& error) {
    return error.side == StreamError::Side::read &&
           (error.error == std::errc::operation_not_permitted ||
            error.error == std::errc::operation_not_supported ||
            error.error == std::errc::invalid_argument);
}

}  // namespace

bool ReadBackDigest::shared_runs_still_held() const {
    for (const SharedRun& run : shared_runs_) {
        auto held =
            holds_shared_blocks(*run.source, run.source_offset, file_, run.offset, run.length);
        if (!held || !*held || !unchanged_since(*run.source, run.before)) {
            return false;
        }
    }
    return true;
}

StreamResult<DigestResult> ReadBackDigest::finish(PieceObserver* observer) {
    bool followed = shared_ != nullptr;
    auto digest = followed ? join_reader() : read_from_start(observer);
    // What was taken from a source counts only while the source still holds the file's very
    // blocks; a source changed, or failing, since the copy leaves the file itself to be read.
    const bool borrowed = followed && !shared_runs_.empty();
    if (followed && ((!digest && (borrowed || positional_read_refused(digest.error()))) ||
                     (digest && borrowed && !shared_runs_still_held()))) {
        followed = false;
        digest = read_from_start(observer);
    }
    if (!digest) {
        return digest;
    }
    if (followed && observer != nullptr) {
        observer->advanced(digest->digested);  // the digest followed the copy: all done at once
    }
    // The trailer goes right behind the bytes digested.
    if (auto at = file_.seek(count_); !at) {
        return std::unexpected(StreamError{StreamError::Side::write, at.error()});
    }
    return digest;
}

ReadBackDigest::Mode ReadBackDigest::mode() const {
    return shared_ ? Mode::overlapped : Mode::serial;
}

void FollowWrites::advanced(std::uint64_t done) {
    if (done < told_ || done - told_ >= TELL_EVERY) {
        told_ = done;
        read_back_.advanced();
    }
    if (next_ != nullptr) {
        next_->advanced(done);
    }
}

}  // namespace tolvane
