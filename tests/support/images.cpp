#include "support/images.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tolvane::test {

UpdateHead head_for(const ImageParts& parts) {
    HeadValues values;
    values.version = 1;
    values.release_time = {2026, 1, 2, 3, 4, 5};
    values.chip = 0x60;
    values.loader_size = static_cast<std::uint32_t>(parts.loader.size());
    values.os_image_size = parts.os_image.size();
    return make_update_head(values);
}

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

SmallDisk::SmallDisk(const Scratch& scratch, std::size_t bytes)
    : path_(scratch.path("small-disk")) {
    std::filesystem::create_directory(path_);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        reason_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
    }
}

SmallDisk::~SmallDisk() {
    if (mounted_) {
        ::umount2(path_.c_str(), MNT_DETACH);
    }
}

FatDisk::FatDisk(const Scratch& scratch, std::size_t mebibytes) : path_(scratch.path("fat")) {
    const std::string image = scratch.path("fat.img");
    std::filesystem::create_directory(path_);
    if (std::system("command -v mkfs.vfat >/dev/null && command -v fusefat >/dev/null") != 0) {
        reason_ = "needs mkfs.vfat (dosfstools) and fusefat";
        return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        reason_ = "needs /dev/fuse";
        return;
    }
    const std::string make = "truncate -s " + std::to_string(mebibytes) + "M " + image +
                             " && mkfs.vfat -F 32 " + image + " >/dev/null 2>&1";
    const std::string mount = "fusefat -o rw+ " + image + " " + path_ + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0 || std::system(mount.c_str()) != 0) {
        reason_ = "cannot make and mount a FAT file system through FUSE here";
        return;
    }
    mounted_ = true;
}

FatDisk::~FatDisk() {
    if (mounted_) {
        ::umount2(path_.c_str(), 0);
    }
}

bool makes_unnamed_files(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace tolvane::test
