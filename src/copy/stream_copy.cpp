// SPDX-License-Identifier: MIT
#include "copy/stream_copy.hpp"

#if TOLVANE_LINUX_CALLS
#include <linux/magic.h>
#include <sys/vfs.h>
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

// On ext4 the kernel's copy of a region that starts off a page builds each page of the output
// from two pages of the input: 1 GiB of unpack's OS image (which starts 102 bytes plus the
// loader into the image) took 0.42 s of system time that way, and 0.25 s read and written
// through the reader's 256 KiB buffer, against 0.30 s for cp of the whole image. There the
// kernel's copy shares no blocks either; on other file systems it may (btrfs, XFS, a server's
// own copy), and it stays.
bool copies_better_through_a_buffer(BufferedWriter& out, BufferedReader& in) {
    constexpr std::uint64_t PAGE = 4096;
    struct statfs about {};
    if (::fstatfs(out.file().native(), &about) != 0 ||
        static_cast<std::uint32_t>(about.f_type) != EXT4_SUPER_MAGIC) {
        return false;
    }
    auto at = in.file().position();
    return at && *at % PAGE != 0;
}

// The copy through the reader's buffer: reads of its capacity, each written straight to the
// file (the writer's own buffer emptied first), so that no byte is copied between the two.
StreamResult<std::uint64_t> copy_through_buffer(BufferedWriter& out, BufferedReader& in,
                                                std::uint64_t count, PieceObserver* observer) {
    if (auto flushed = out.flush(); !flushed) {
        return std::unexpected(StreamError{StreamError::Side::write, flushed.error(), 0});
    }
    std::uint64_t done = 0;
    while (done < count) {
        if (observer != nullptr && observer->cancelled()) {
            return std::unexpected(StreamError{StreamError::Side::cancelled, {}, done});
        }
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(count - done, BufferedReader::CAPACITY));
        auto piece = in.read(want);
        if (!piece) {
            return std::unexpected(StreamError{StreamError::Side::read, piece.error(), done});
        }
        if (piece->empty()) {
            break;  // the source ended early
        }
        if (auto written = out.file().write_all(*piece); !written) {
            return std::unexpected(StreamError{StreamError::Side::write, written.error(), done});
        }
        done += piece->size();
        if (observer != nullptr) {
            observer->advanced(done);
        }
    }
    return done;
}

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
    if (auto synced = in.sync_file_position(); !synced) {
        return std::unexpected(StreamError{StreamError::Side::read, synced.error(), 0});
    }
    if (copies_better_through_a_buffer(out, in)) {
        return copy_through_buffer(out, in, count, observer);
    }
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
