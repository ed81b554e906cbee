// SPDX-License-Identifier: MIT
// convert_chip and the version probe on arbitrary names and image bytes; the probe over a real
// file agrees with the probe over the same bytes in memory.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/version_file.hpp"
#include "format/chip_code.hpp"
#include "format/version_probe.hpp"

namespace {
const std::string& scratch_file() {
    static const std::string path = (std::filesystem::temp_directory_path() /
                                     ("tolvane-fuzz-probe-" + std::to_string(::getpid())))
                                        .string();
    return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane;
    if (size < 2) {
        return 0;
    }
    // The first byte is the length of the chip name; the rest is the image.
    const std::size_t name_length = std::min<std::size_t>(data[0], size - 1);
    const std::string name(reinterpret_cast<const char*>(data + 1), name_length);
    const std::span<const std::uint8_t> image(data + 1 + name_length, size - 1 - name_length);

    std::vector<std::string> values = {name.substr(0, name.size() / 2),
                                       name.substr(name.size() / 2)};
    const auto code = convert_chip(values);
    if (code && *code > 0x7FFFFFFFu) {
        std::abort();
    }
    const bool printable = std::ranges::all_of(name, [](char c) { return c > 0x20 && c < 0x7F; });
    if (code && printable && !chip_name(static_cast<std::int32_t>(*code))) {
        std::abort();  // every accepted printable name can be named again
    }
    const ChipCode chip = code ? *code : QV86_DEVICE;
    const auto in_memory =
        version_from_header(image.first(std::min(image.size(), probe_size(chip))), chip);
    if (in_memory != version_from_header(image, chip)) {
        std::abort();  // bytes past the probe never matter
    }
    {
        std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
    }
    const auto from_file = read_image_start(scratch_file());
    if (!from_file || version_from_header(*from_file, chip) != in_memory) {
        std::abort();
    }
    return 0;
}
