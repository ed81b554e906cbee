// SPDX-License-Identifier: MIT
// Hand-built update images, the small disks that tests fill up, and the drive letters the
// Windows build reaches them by.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "format/update_head.hpp"
#include "support/scratch.hpp"

namespace tolvane::test {

struct ImageParts {
    Bytes loader = pattern(100, 2);
    Bytes os_image = pattern(300, 5);
    Bytes trailer = bytes_of("0123456789abcdef0123456789abcdef");
};

// A head as pack would write it for these parts.
UpdateHead head_for(const ImageParts& parts);
// Head, loader, OS image and trailer, back to back.
Bytes image_bytes(const UpdateHead& head, const ImageParts& parts);
Bytes image_bytes(const ImageParts& parts);

std::string text_of(const Bytes& bytes);

// mkfs.vfat, mkfs.exfat, mount.exfat-fuse and losetup live in /usr/sbin and /sbin, which a
// user's PATH lacks: a shell command that runs them starts with this.
extern const std::string SBIN_ON_PATH;

// A file system a test mounts in a scratch directory: where, or why it could not.
class ScratchMount {
  public:
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

  protected:
    explicit ScratchMount(std::string path) : path_(std::move(path)) {}
    ~ScratchMount() = default;

    std::string path_;
    std::string reason_;
    bool mounted_ = false;
};

// A tmpfs of a few KiB mounted in a scratch directory, for writes that must fail with a full
// disk. Not every machine allows the mount; reason() says why when it did not happen.
class SmallDisk : public ScratchMount {
  public:
    SmallDisk(const Scratch& scratch, std::size_t bytes);
    ~SmallDisk();
};

// A drive letter for a POSIX directory, as Wine maps one: a link in the prefix's dosdevices,
// for a Windows build under test. Removed again at the end; each test takes its own letter,
// as tests run side by side (q, r, s and t are taken).
class MappedDrive {
  public:
    MappedDrive(char letter, const std::string& directory);
    ~MappedDrive();
    MappedDrive(const MappedDrive&) = delete;
    MappedDrive& operator=(const MappedDrive&) = delete;
    bool mapped() const { return !link_.empty(); }
    const std::string& reason() const { return reason_; }
    // The root of the drive, "S:\".
    std::string root() const { return std::string(1, letter_) + ":\\"; }

  private:
    char letter_;
    std::filesystem::path link_;
    std::string reason_;
};

// A case-insensitive file system mounted through FUSE in a scratch directory; neither kind
// has unnamed files. FAT (fusefat, on a file) holds files of at most 4 GiB - 1, and its
// driver reads back only part of what was just written, so use it for refusals and
// interrupts; exFAT (exfat-fuse, on a loop device) for outputs that are completed. Needs the
// tools, /dev/fuse and the right to mount; reason() says what was missing.
class FuseDisk : public ScratchMount {
  public:
    enum class Kind { fat, exfat };
    FuseDisk(const Scratch& scratch, Kind kind, std::size_t mebibytes);
    ~FuseDisk();

  private:
    std::string loop_device_;
};

// A file system whose files share extents (btrfs or XFS), made in a sparse file of a scratch
// directory and mounted on a loop device, for copies that share blocks instead of writing
// them. Needs root, mkfs.btrfs or mkfs.xfs and loop devices; reason() says what was missing.
class SharingDisk : public ScratchMount {
  public:
    enum class Kind { btrfs, xfs };
    SharingDisk(const Scratch& scratch, Kind kind);
    ~SharingDisk();
};

// Whether the file system holding directory can create unnamed files (O_TMPFILE).
bool makes_unnamed_files(const std::string& directory);

// A copy of the file at path in each compressed format tolvane reads that this machine's
// compressors make, beside it: the format and the copy's path. A format without its
// compressor is noted in skipped.
struct CompressedCopy {
    std::string format;
    std::string path;
};
std::vector<CompressedCopy> compressed_copies(const std::string& path, SkippedCases& skipped);
// The image at PATH as a call can be handed it: the file ("file"), the named pipe at FIFO
// ("pipe", which the case feeds itself), and each compressed copy that can be made here.
std::vector<CompressedCopy> image_sources(const std::string& path, const std::string& fifo,
                                          SkippedCases& skipped);

}  // namespace tolvane::test
