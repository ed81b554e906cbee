// SPDX-License-Identifier: MIT
// The whole unpack command on an arbitrary file: either it refuses and writes nothing, or the
// three pieces are exactly the regions the head names, in the image itself or, for a
// compressed file, in what it decodes to.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "copy/image_source.hpp"
#include "format/update_head.hpp"

namespace {

namespace fs = std::filesystem;

// The initializer runs once per process, so the directories are made and stdout is silenced on the
// first input only. The process id in the name keeps fuzzers running side by side out of each
// other's files.
const fs::path& workspace() {
    static const fs::path path = [] {
        const fs::path dir =
            fs::temp_directory_path() / ("tolvane-fuzz-unpack-" + std::to_string(::getpid()));
        fs::create_directories(dir / "out");
        std::freopen("/dev/null", "w", stdout);
        return dir;
    }();
    return path;
}

std::vector<std::uint8_t> slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Lengths are compared first, so data is not read unless the file has just the expected size;
// offset and length must lie inside data.
bool region_is(const fs::path& path, const std::uint8_t* data, std::uint64_t offset,
               std::uint64_t length) {
    const std::vector<std::uint8_t> got = slurp(path);
    return got.size() == length && std::equal(got.begin(), got.end(), data + offset);
}

// The image a compressed file decodes to, read as unpack reads it.
std::vector<std::uint8_t> decoded(const fs::path& path) {
    std::vector<std::uint8_t> bytes;
    auto source = tolvane::ImageSource::open(path.string());
    if (!source) {
        std::abort();
    }
    // An empty piece is the end of the image and a null result is a failed read, so the two are
    // tested apart.
    for (;;) {
        auto piece = (*source)->read(tolvane::ImageSource::CAPACITY);
        if (!piece) {
            std::abort();  // unpack succeeded on it
        }
        if (piece->empty()) {
            return bytes;
        }
        bytes.insert(bytes.end(), piece->begin(), piece->end());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane;
    const fs::path& dir = workspace();
    const fs::path image = dir / "update.img";
    const fs::path out = dir / "out";
    // Pieces from the previous input must go first, or the emptiness check after a refusal would
    // find them.
    for (const auto& entry : fs::directory_iterator(out)) {
        fs::remove(entry.path());
    }
    {
        // The inner scope closes the stream, so the bytes are in the file before the command opens
        // it.
        std::ofstream file(image, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::vector<std::string> words = {"unpack", "--update_image", image.string(), "--output",
                                            out.string()};
    const int status = tolvane_main(words);
    // A refusal must have status 1 and leave the output directory empty; another nonzero status
    // aborts.
    if (status != 0) {
        if (status != 1 || !fs::is_empty(out)) {
            std::abort();
        }
        return 0;
    }
    // Declared outside the branch because data may point into it until the last comparison.
    std::vector<std::uint8_t> plain;
    if (detect_compression(std::span(data, size)) != Compression::none) {
        plain = decoded(image);
        data = plain.data();
        size = plain.size();
    }
    if (size < HEAD_SIZE) {
        std::abort();
    }
    const UpdateHead head = decode_head(std::span<const std::uint8_t, HEAD_SIZE>(data, HEAD_SIZE));
    const UpdateReserved reserved = decode_reserved(head);
    const std::uint64_t os_size = size_in_file(head, reserved);
    const auto trailer = size_diff(size, head, reserved);
    // The order matters: the trailer length is dereferenced only once it is known to exist, and
    // turned into an unsigned size only after is_valid_trailer_length accepted it. For 534 bytes
    // with a 32-byte trailer, md5.bin must equal the bytes from 502 on.
    if (head.tag != UPDATE_TAG || !trailer || !is_valid_trailer_length(*trailer) ||
        !region_is(out / "boot.bin", data, head.loader_offset, head.loader_size) ||
        !region_is(out / "firmware.img", data, head.os_image_offset, os_size) ||
        !region_is(out / "md5.bin", data, size - static_cast<std::uint64_t>(*trailer),
                   static_cast<std::uint64_t>(*trailer))) {
        std::abort();
    }
    return 0;
}
