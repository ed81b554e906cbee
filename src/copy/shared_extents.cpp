// SPDX-License-Identifier: MIT
#include "copy/shared_extents.hpp"

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <linux/fiemap.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>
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

#if defined(__linux__)
namespace {

// A run of a file's bytes on the device: offset from the start of the range asked about.
struct DeviceRun {
    std::uint64_t offset = 0;
    std::uint64_t physical = 0;
    std::uint64_t length = 0;
    bool operator==(const DeviceRun&) const = default;
};

// Where the file system keeps bytes [start, start + length) of file, as runs merged where they
// are contiguous on the device too; holes are the gaps between them. Nothing when a run is not
// a plain extent that another file shares (delayed, compressed, inline, unwritten or of
// unknown place), so that only blocks every write must leave alone are compared. sync writes
// back what the file has dirty first, so that a write not yet on its way shows as moved.
IoResult<std::optional<std::vector<DeviceRun>>> shared_runs(const File& file, std::uint64_t start,
                                                            std::uint64_t length, bool sync) {
    constexpr std::uint32_t BATCH = 64;
    constexpr std::uint32_t PLAIN =
        FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_MERGED;
    // struct fiemap ends in a flexible array of its extents.
    std::vector<std::uint64_t> storage(
        (sizeof(fiemap) + BATCH * sizeof(fiemap_extent)) / sizeof(std::uint64_t) + 1);
    auto* map = reinterpret_cast<fiemap*>(storage.data());
    std::vector<DeviceRun> runs;
    const std::uint64_t end = start + length;
    std::uint64_t at = start;
    bool first = true;
    while (at < end) {
        map->fm_start = at;
        map->fm_length = end - at;
        map->fm_flags = sync && first ? FIEMAP_FLAG_SYNC : 0;
        map->fm_mapped_extents = 0;
        map->fm_extent_count = BATCH;
        map->fm_reserved = 0;
        if (::ioctl(file.native(), FS_IOC_FIEMAP, map) != 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EOPNOTSUPP || error == ENOTTY || error == EBADR) {
                return std::nullopt;
            }
            return std::unexpected(std::error_code(error, std::system_category()));
        }
        first = false;
        if (map->fm_mapped_extents == 0) {
            break;  // the rest is a hole
        }
        const std::uint64_t asked_at = at;
        bool last = false;
        for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            last = (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
            const std::uint64_t logical = extent.fe_logical;
            const std::uint64_t extent_end = logical + extent.fe_length;
            const std::uint64_t from = std::max(logical, at);
            const std::uint64_t to = std::min(extent_end, end);
            at = std::max(at, extent_end);
            if (to <= from) {
                continue;
            }
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) == 0 || (extent.fe_flags & ~PLAIN) != 0) {
                return std::nullopt;
            }
            const DeviceRun run{from - start, extent.fe_physical + (from - logical), to - from};
            if (!runs.empty() && runs.back().offset + runs.back().length == run.offset &&
                runs.back().physical + runs.back().length == run.physical) {
                runs.back().length += run.length;
            } else {
                runs.push_back(run);
            }
        }
        if (last) {
            break;
        }
        if (at == asked_at) {
            return std::nullopt;  // a map that does not move on is not one to trust
        }
    }
    return runs;
}

}  // namespace
#endif

IoResult<bool> holds_shared_blocks([[maybe_unused]] const File& in,
                                   [[maybe_unused]] std::uint64_t in_offset,
                                   [[maybe_unused]] const File& out,
                                   [[maybe_unused]] std::uint64_t out_offset,
                                   [[maybe_unused]] std::uint64_t length) {
#if defined(__linux__) && defined(FS_IOC_FIEMAP)
    auto held = shared_runs(out, out_offset, length, false);
    if (!held || !*held) {
        return held ? IoResult<bool>(false) : std::unexpected(held.error());
    }
    auto kept = shared_runs(in, in_offset, length, true);
    if (!kept || !*kept) {
        return kept ? IoResult<bool>(false) : std::unexpected(kept.error());
    }
    return *held == *kept;
#else
    return false;
#endif
}

ChangeStamp change_stamp([[maybe_unused]] const File& file) {
#if defined(__linux__)
    // The clock is read first: a change after the stat gets a change time of at least this
    // reading (the coarse clock, or a finer one where the kernel gives finer times), so one
    // older than it cannot come back.
    timespec now{};
    struct stat status {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || ::fstat(file.native(), &status) != 0) {
        return {};
    }
    const bool older = status.st_ctim.tv_sec < now.tv_sec || (status.st_ctim.tv_sec == now.tv_sec &&
                                                              status.st_ctim.tv_nsec < now.tv_nsec);
    return {older,
            static_cast<std::uint64_t>(status.st_dev),
            static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_ctim.tv_sec),
            static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
#else
    return {};
#endif
}

bool unchanged_since([[maybe_unused]] const File& file,
                     [[maybe_unused]] const ChangeStamp& before) {
#if defined(__linux__)
    struct stat status {};
    if (!before.kept || ::fstat(file.native(), &status) != 0) {
        return false;
    }
    const ChangeStamp now{true,
                          static_cast<std::uint64_t>(status.st_dev),
                          static_cast<std::uint64_t>(status.st_ino),
                          static_cast<std::uint64_t>(status.st_size),
                          static_cast<std::int64_t>(status.st_ctim.tv_sec),
                          static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
    return now == before;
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
