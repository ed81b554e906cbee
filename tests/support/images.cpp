// SPDX-License-Identifier: MIT
#include "support/images.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace tolvane::test {

UpdateHead head_for(const ImageParts& parts) {
    HeadValues values;
    values.version = 1;
    values.release_time = {2026, 1, 2, 3, 4, 5};
    values.chip = 0x60;
    // Narrowed to 32 bits, so a loader must stay below 4 GiB. The OS image's size is passed on
    // without a cast, and the trailer's size goes into no field here.
    values.loader_size = static_cast<std::uint32_t>(parts.loader.size());
    values.os_image_size = parts.os_image.size();
    return make_update_head(values);
}

// Nothing checks the head against the parts, so a test can pass a head whose sizes disagree with
// what follows it. With the default parts, 100 + 300 + 32 = 432 bytes follow the head.
Bytes image_bytes(const UpdateHead& head, const ImageParts& parts) {
    const auto encoded = encode_head(head);
    Bytes bytes(encoded.begin(), encoded.end());
    for (const Bytes* piece : {&parts.loader, &parts.os_image, &parts.trailer}) {
        bytes.insert(bytes.end(), piece->begin(), piece->end());
    }
    return bytes;
}

Bytes image_bytes(const ImageParts& parts) {
    return image_bytes(head_for(parts), parts);
}

std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A refused mount is no error here: mounted() stays false and the caller decides what to do. The
// kernel rounds the size up to whole pages, so 5000 bytes give 8192 where pages are 4 KiB.
SmallDisk::SmallDisk(const Scratch& scratch, std::size_t bytes)
    : ScratchMount(scratch.path("small-disk")) {
    std::filesystem::create_directory(path_);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        reason_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
    }
}

SmallDisk::~SmallDisk() {
    // Detached lazily, so a descriptor still open on the disk cannot make the unmount fail as
    // busy.
    if (mounted_) {
        ::umount2(path_.c_str(), MNT_DETACH);
    }
}

MappedDrive::MappedDrive(char letter, const std::string& directory) : letter_(letter) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr) {
        reason_ = "WINEPREFIX is not set, so there is no dosdevices to map a drive in";
        return;
    }
    // For the letter s the link is dosdevices/s: in the prefix.
    link_ = std::filesystem::path(prefix) / "dosdevices" / (std::string(1, letter) + ":");
    std::error_code error;
    // A link left by an interrupted run would make the creation below fail. This removes the link
    // itself, not the directory it points to, and the next call overwrites its error.
    std::filesystem::remove(link_, error);
    std::filesystem::create_directory_symlink(directory, link_, error);
    if (error) {
        reason_ = "cannot map a drive to " + directory + ": " + error.message();
        // An empty link_ is what mapped() reads as failure, and it keeps the destructor from
        // removing something this object did not make.
        link_.clear();
    }
}

MappedDrive::~MappedDrive() {
    if (!link_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(link_, ignored);
    }
}

namespace {

// The first line a shell command prints, or nothing when it fails.
std::string output_of(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    char line[256] = {};
    // Reads at most 255 characters of the line.
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = ::pclose(pipe);
    // Text printed by a command that then failed is dropped, so callers need only test for an
    // empty result.
    std::string text = got && status == 0 ? line : "";
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

}  // namespace

// The semicolon makes the assignment hold for the rest of the command line, not for one program.
// Each std::system or popen call starts a new shell, so each needs the prefix again.
const std::string SBIN_ON_PATH = "PATH=\"$PATH:/usr/sbin:/sbin\"; ";

// Every early return leaves mounted_ false and a reason set. The object still counts as
// constructed, so the destructor runs and cleans up whatever was reached.
FuseDisk::FuseDisk(const Scratch& scratch, Kind kind, std::size_t mebibytes)
    : ScratchMount(scratch.path(kind == Kind::fat ? "fat" : "exfat")) {
    const std::string image = path_ + ".img";
    std::filesystem::create_directory(path_);
    const std::string tools =
        SBIN_ON_PATH + (kind == Kind::fat ? "command -v mkfs.vfat && command -v fusefat"
                                          : "command -v mkfs.exfat && command -v mount.exfat-fuse "
                                            "&& command -v losetup");
    // The braces let one redirection silence all the lookups; without them it would cover only the
    // last.
    if (std::system(("{ " + tools + "; } >/dev/null").c_str()) != 0) {
        reason_ = kind == Kind::fat ? "needs mkfs.vfat (dosfstools) and fusefat"
                                    : "needs mkfs.exfat (exfatprogs), exfat-fuse and losetup";
        return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        reason_ = "needs /dev/fuse";
        return;
    }
    const std::string make =
        SBIN_ON_PATH + "truncate -s " + std::to_string(mebibytes) + "M " + image + " && " +
        (kind == Kind::fat ? "mkfs.vfat -F 32 " : "mkfs.exfat ") + image + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        reason_ = "cannot make the file system image";
        return;
    }
    std::string mount = SBIN_ON_PATH + "fusefat -o rw+ " + image + " " + path_;
    if (kind == Kind::exfat) {
        // Attaches the image to the first free loop device and prints that device's name, which is
        // needed both for the mount and for detaching it later.
        loop_device_ = output_of(SBIN_ON_PATH + "losetup -f --show " + image + " 2>/dev/null");
        if (loop_device_.empty()) {
            reason_ = "cannot attach a loop device here";
            return;
        }
        mount = SBIN_ON_PATH + "mount.exfat-fuse " + loop_device_ + " " + path_;
    }
    if (std::system((mount + " >/dev/null 2>&1").c_str()) != 0) {
        reason_ = "cannot mount through FUSE here";
        return;
    }
    mounted_ = true;
}

FuseDisk::~FuseDisk() {
    // Lazily when still busy, so that the scratch directory is never removed through it.
    if (mounted_ && ::umount2(path_.c_str(), 0) != 0 && ::umount2(path_.c_str(), MNT_DETACH) != 0) {
        // A user's FUSE mount, which only fusermount may take down.
        if (std::system(("fusermount -u -z " + path_ + " >/dev/null 2>&1").c_str()) != 0) {
            ADD_FAILURE() << "cannot unmount " << path_;
        }
    }
    // Tested apart from mounted_, because the device is already attached when the mount fails. It
    // comes after the unmount, as a mounted file system keeps its device in use.
    if (!loop_device_.empty()) {
        if (std::system((SBIN_ON_PATH + "losetup -d " + loop_device_).c_str()) != 0) {
            ADD_FAILURE() << "cannot detach " << loop_device_;
        }
    }
}

SharingDisk::SharingDisk(const Scratch& scratch, Kind kind)
    : ScratchMount(scratch.path(kind == Kind::btrfs ? "btrfs" : "xfs")) {
    const std::string type = kind == Kind::btrfs ? "btrfs" : "xfs";
    const std::string image = path_ + ".img";
    std::filesystem::create_directory(path_);
    // Asked before the tools are looked for, so an ordinary user is told about root first.
    if (::geteuid() != 0) {
        reason_ = "needs root to mount " + type + " on a loop device";
        return;
    }
    if (std::system((SBIN_ON_PATH + "command -v mkfs." + type + " >/dev/null").c_str()) != 0) {
        reason_ = "needs mkfs." + type + (kind == Kind::btrfs ? " (btrfs-progs)" : " (xfsprogs)");
        return;
    }
    // XFS takes no smaller file system than 300 MiB; the file is sparse.
    const std::string make = SBIN_ON_PATH + "truncate -s 320M " + image + " && mkfs." + type +
                             " -q " + image + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        reason_ = "cannot make the " + type + " file system image";
        return;
    }
    // A loop device that mount(8) attaches and detaches again at the unmount.
    const std::string mount =
        SBIN_ON_PATH + "mount -o loop -t " + type + " " + image + " " + path_ + " >/dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) {
        reason_ = "cannot mount " + type + " on a loop device here";
        return;
    }
    mounted_ = true;
}

SharingDisk::~SharingDisk() {
    // A plain unmount first, then a lazy one if the disk is busy. No fusermount step as in
    // FuseDisk: mounted_ is set only when running as root.
    if (mounted_ && ::umount2(path_.c_str(), 0) != 0 && ::umount2(path_.c_str(), MNT_DETACH) != 0) {
        ADD_FAILURE() << "cannot unmount " << path_;
    }
}

bool makes_unnamed_files(const std::string& directory) {
    if (!TOLVANE_LINUX_CALLS) {
        return false;  // the portable POSIX build never asks for one
    }
    // O_TMPFILE takes a directory and needs a writable mode. The file never gets a name and
    // vanishes at close, so the probe leaves nothing behind. Any failure counts as no, even a
    // missing directory.
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

std::vector<CompressedCopy> compressed_copies(const std::string& path, SkippedCases& skipped) {
    struct Format {
        const char* name;
        const char* compressor;  // the program, which reads the file and writes to stdout
        const char* options;
        const char* suffix;
    };
    // The lzma row runs xz with another option, so a machine without xz skips two formats, and the
    // note names the format as well as the program.
    const Format formats[] = {
        {"gzip", "gzip", "-c", ".gz"},   {"xz", "xz", "-c", ".xz"},
        {"zstd", "zstd", "-qc", ".zst"}, {"bzip2", "bzip2", "-c", ".bz2"},
        {"lz4", "lz4", "-qc", ".lz4"},   {"lzma", "xz", "--format=lzma -c", ".lzma"},
    };
    std::vector<CompressedCopy> copies;
    for (const Format& format : formats) {
        const std::string program = format.compressor;
        if (std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0) {
            skipped.note(format.name, "no " + program);
            continue;
        }
        // The suffix is added to the full name, so image.img gives image.img.gz and the copies do
        // not overwrite each other or the original.
        const std::string copy = path + format.suffix;
        // With -c the compressor writes to stdout and keeps its input. The quotes let paths hold
        // spaces, but not a single quote.
        const std::string command =
            program + " " + format.options + " '" + path + "' > '" + copy + "'";
        // ASSERT_EQ cannot be used in a function that returns a value. After a failure the loop
        // goes on, and the copy is still listed.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        copies.push_back({format.name, copy});
    }
    return copies;
}

std::vector<CompressedCopy> image_sources(const std::string& path, const std::string& fifo,
                                          SkippedCases& skipped) {
    // The pipe is only listed, neither created nor opened here; the copies below are all made from
    // the file.
    std::vector<CompressedCopy> sources = {{"file", path}, {"pipe", fifo}};
    for (CompressedCopy& copy : compressed_copies(path, skipped)) {
        sources.push_back(std::move(copy));
    }
    return sources;
}

}  // namespace tolvane::test
