/*
 * Asks the Linux kernel to let a range of one file share the blocks of another, and supplies the
 * block size for aligning such ranges. Errors that mean sharing is not possible here become false,
 * so that the caller can copy; others are returned as errors. Without FICLONERANGE the answer is
 * false straight away.
 */
#include "copy/shared_extents.hpp"

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#endif

namespace tolvane {

IoResult<bool> share_extents([[maybe_unused]] const File& in,
                             [[maybe_unused]] std::uint64_t in_offset, [[maybe_unused]] File& out,
                             [[maybe_unused]] std::uint64_t out_offset,
                             [[maybe_unused]] std::uint64_t length) {
#if defined(__linux__) && defined(FICLONERANGE)
    file_clone_range range{};
    range.src_fd = in.native();
    range.src_offset = in_offset;
    // The kernel takes a length of 0 as everything up to the source's end, not as an empty range.
    range.src_length = length;
    range.dest_offset = out_offset;
    for (;;) {
        if (::ioctl(out.native(), FICLONERANGE, &range) == 0) {
            return true;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        // Another file system, one that shares nothing, or offsets it does not take.
        if (error == EXDEV || error == EOPNOTSUPP || error == ENOTTY || error == EINVAL ||
            error == ENOSYS || error == EPERM || error == EBADF || error == ETXTBSY) {
            return false;
        }
        return std::unexpected(std::error_code(error, std::system_category()));
    }
#else
    return false;
#endif
}

std::uint64_t extent_block_size([[maybe_unused]] const File& file) {
#if defined(__linux__)
    struct stat status {};
    // st_blksize is signed: a negative value would turn into a huge size in the cast below.
    if (::fstat(file.native(), &status) != 0 || status.st_blksize <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(status.st_blksize);
#else
    return 0;
#endif
}

}  // namespace tolvane
