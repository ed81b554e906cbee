// SPDX-License-Identifier: MIT
#include "copy/stream_copy.hpp"

#if TOLVANE_LINUX_CALLS
#include <unistd.h>

#include <cerrno>
#endif

namespace tolvane {
namespace {

#if TOLVANE_LINUX_CALLS
// Chunks of the kernel copy: large enough to be cheap, small enough for timely progress and
// for a read-back that follows the copy a few MiB behind.
constexpr std::size_t KERNEL_CHUNK = 1024 * 1024;

enum class KernelCopy { declined, done };

// Returns declined when the kernel cannot copy between these files before any byte moved.
StreamResult<KernelCopy> kernel_copy(BufferedWriter& out, BufferedReader& in, std::uint64_t count,
                                     PieceObserver* observer, std::uint64_t& done) {
    auto in_regular = in.file().is_regular();
    auto out_regular = out.file().is_regular();
    if (!in_regular || !out_regular || !*in_regular || !*out_regular) {
        return KernelCopy::declined;
    }
    if (auto flushed = out.flush(); !flushed) {
        return std::unexpected(StreamError{StreamError::Side::write, flushed.error(), 0});
    }
    if (auto synced = in.sync_file_position(); !synced) {
        return std::unexpected(StreamError{StreamError::Side::read, synced.error(), 0});
    }
    while (done < count) {
        if (observer != nullptr && observer->cancelled()) {
            return std::unexpected(StreamError{StreamError::Side::cancelled, {}, done});
        }
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - done, KERNEL_CHUNK));
        const ssize_t moved =
            ::copy_file_range(in.file().native(), nullptr, out.file().native(), nullptr, chunk, 0);
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            if (done == 0 && (error == EXDEV || error == ENOSYS || error == EINVAL ||
                              error == EOPNOTSUPP || error == EBADF || error == EPERM)) {
                return KernelCopy::declined;
            }
            // The kernel cannot tell which side failed; a full disk is the likely cause.
            const auto side = error == EIO ? StreamError::Side::read : StreamError::Side::write;
            return std::unexpected(StreamError{side, {error, std::system_category()}, done});
        }
        if (moved == 0) {
            if (done == 0) {
                // procfs and some FUSE file systems copy nothing this way, however much they
                // hold; the piece loop reads what is there.
                return KernelCopy::declined;
            }
            break;  // the source ended early
        }
        done += static_cast<std::uint64_t>(moved);
        out.file().wrote(static_cast<std::uint64_t>(moved));
        if (observer != nullptr) {
            observer->advanced(done);
        }
    }
    return KernelCopy::done;
}
#endif

}  // namespace

StreamResult<std::uint64_t> save_file_by_pieces(BufferedWriter& out, BufferedReader& in,
                                                std::uint64_t count, PieceObserver* observer) {
    return copy_pieces(out, in, count, observer);
}

StreamResult<std::uint64_t> save_file(BufferedWriter& out, BufferedReader& in, std::uint64_t count,
                                      PieceObserver* observer) {
#if TOLVANE_LINUX_CALLS
    std::uint64_t done = 0;
    auto copied = kernel_copy(out, in, count, observer, done);
    if (!copied) {
        return std::unexpected(copied.error());
    }
    if (*copied == KernelCopy::done) {
        return done;
    }
#endif
    return save_file_by_pieces(out, in, count, observer);
}

}  // namespace tolvane
