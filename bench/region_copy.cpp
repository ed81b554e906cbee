// SPDX-License-Identifier: MIT
// The floor for unpack: copies regions of one file into new files inside the kernel
// (copy_file_range), one region after another, with nothing else around it.
//
//   region_copy SOURCE OFFSET SIZE DESTINATION [OFFSET SIZE DESTINATION ...]
//
// Exits 1 when a region cannot be copied in full.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool parse_count(const char* text, unsigned long long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

bool copy_region(int source, unsigned long long offset, unsigned long long size,
                 const char* destination) {
    const int out = ::open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        std::fprintf(stderr, "region_copy: %s: %s\n", destination, std::strerror(errno));
        return false;
    }
    auto at = static_cast<off_t>(offset);
    while (size > 0) {
        const ssize_t moved = ::copy_file_range(source, &at, out, nullptr, size, 0);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            std::fprintf(stderr, "region_copy: %s: %s\n", destination,
                         moved < 0 ? std::strerror(errno) : "source ended early");
            ::close(out);
            return false;
        }
        size -= static_cast<unsigned long long>(moved);
    }
    return ::close(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 2) % 3 != 0) {
        std::fprintf(stderr, "usage: region_copy SOURCE OFFSET SIZE DESTINATION ...\n");
        return 2;
    }
    const int source = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        std::fprintf(stderr, "region_copy: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    for (int i = 2; i + 2 < argc; i += 3) {
        unsigned long long offset = 0;
        unsigned long long size = 0;
        if (!parse_count(argv[i], offset) || !parse_count(argv[i + 1], size)) {
            std::fprintf(stderr, "region_copy: not a byte count: %s %s\n", argv[i], argv[i + 1]);
            return 2;
        }
        if (!copy_region(source, offset, size, argv[i + 2])) {
            return 1;
        }
    }
    return ::close(source) == 0 ? 0 : 1;
}
