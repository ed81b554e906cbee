// SPDX-License-Identifier: MIT
// Sharing a run of one file's blocks with another instead of copying them, where the file
// system keeps extents that several files may share (btrfs, XFS): the data is written zero
// times. Offsets and length must be multiples of the file system's block size.
#pragma once

#include <cstdint>

#include "files/file.hpp"

namespace tolvane {

// True when out now holds in's bytes [in_offset, in_offset + length) at out_offset; false when
// the file system or the host does not share extents (the caller then copies). The positions
// of both files are left alone.
IoResult<bool> share_extents(const File& in, std::uint64_t in_offset, File& out,
                             std::uint64_t out_offset, std::uint64_t length);

// True when out's bytes [out_offset, out_offset + length) and in's [in_offset, in_offset +
// length) are the very same shared blocks of the device, holes in the same places, after
// in's dirty pages are written back. Once shared, a block is never written in place: a write
// to either file goes to a new one. So a run that share_extents gave out still holds the bytes
// that in's pages hold, when this is true after they are read; false too where the file
// system does not tell where its blocks are.
IoResult<bool> holds_shared_blocks(const File& in, std::uint64_t in_offset, const File& out,
                                   std::uint64_t out_offset, std::uint64_t length);

// What a file was like before its blocks were shared: its change time, which every write,
// truncation, clone into it and store through a mapping moves on, and which no one can set
// back. Not kept when the change time is as recent as the last tick of the clock the file
// system takes its times from, since a change within the same tick could leave it the same.
struct ChangeStamp {
    bool kept = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const ChangeStamp&) const = default;
};
ChangeStamp change_stamp(const File& file);

// Whether this host keeps change stamps at all (Linux); elsewhere none is ever kept.
#if defined(__linux__)
inline constexpr bool CHANGE_STAMPS = true;
#else
inline constexpr bool CHANGE_STAMPS = false;
#endif

// Whether file has not changed since before was taken: false also when before was not kept.
bool unchanged_since(const File& file, const ChangeStamp& before);

// The block size extents are shared in for this file, or 0 when none is known.
std::uint64_t extent_block_size(const File& file);

}  // namespace tolvane
