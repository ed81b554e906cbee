// SPDX-License-Identifier: MIT
// The head decoder, its size rules and the pack options read back from it, on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "format/chip_code.hpp"
#include "format/pack_args.hpp"
#include "format/update_head.hpp"

// Treats the first HEAD_SIZE bytes of the input as a head and takes it through encoding, the
// reserved fields, the size rules and the pack options, aborting as soon as two ways to the same
// value disagree. The decoded head and its reserved part feed the later steps. Bytes behind the
// head serve twice, as a made-up file size and as the content pack_args_of looks at, so that size
// need not match the real input length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane;
    if (size < HEAD_SIZE) {
        return 0;
    }
    const std::span<const std::uint8_t, HEAD_SIZE> bytes(data, HEAD_SIZE);
    const UpdateHead head = decode_head(bytes);
    // Every byte of the head belongs to exactly one field.
    const auto encoded = encode_head(head);
    if (std::memcmp(encoded.data(), data, HEAD_SIZE) != 0 || !(decode_head(encoded) == head)) {
        std::abort();
    }
    const UpdateReserved reserved = decode_reserved(head);
    UpdateHead placed = head;
    place_reserved(placed, reserved);
    if (!(decode_reserved(placed) == reserved)) {
        std::abort();
    }

    // Up to eight bytes behind the head form a little-endian file size, so 05 01 gives 0x0105 =
    // 261; bytes the input lacks count as zero.
    std::uint64_t file_size = 0;
    for (std::size_t i = 0; i < 8 && HEAD_SIZE + i < size; ++i) {
        file_size |= std::uint64_t{data[HEAD_SIZE + i]} << (8 * i);
    }
    const std::uint64_t os_size = size_in_file(head, reserved);
    // Without the mark the size must be the low 32-bit field alone, whatever the other reserved
    // bytes hold.
    if (reserved.high_mark != HIGH_MARK && os_size != head.os_image_size_low) {
        std::abort();
    }
    // A trailer length, when there is one, must add up exactly: no wrap-around.
    if (const auto diff = size_diff(file_size, head, reserved)) {
        const std::uint64_t end = os_size + head.os_image_offset;
        if (end < os_size) {
            std::abort();
        }
        // A negative difference means the file ends before the OS image does: with an end of 502
        // and a file size of 400 it must be -102. Each sign has its own subtraction because the
        // sizes are unsigned.
        const bool adds_up =
            *diff >= 0 ? file_size - end == static_cast<std::uint64_t>(*diff) && file_size >= end
                       : end - file_size == static_cast<std::uint64_t>(-*diff) && end > file_size;
        if (!adds_up) {
            std::abort();
        }
    }

    // Pack options, when there are any, rebuild exactly this head, in words the shell keeps.
    const std::span<const std::uint8_t> rest(data + HEAD_SIZE, size - HEAD_SIZE);
    const std::span<const std::uint8_t> trailer = rest.last(std::min<std::size_t>(32, rest.size()));
    const auto args = pack_args_of(
        {head, file_size, rest.subspan(std::min<std::size_t>(8, rest.size())), trailer});
    if (args) {
        const std::string chip[] = {args->chip};
        const auto code = convert_chip(chip);
        // The printed name must convert back to the very code it was made from.
        if (!code || static_cast<std::int32_t>(*code) != head.chip) {
            std::abort();
        }
        const UpdateHead rebuilt = make_update_head({.version = head.version,
                                                     .release_time = args->release_time,
                                                     .chip = head.chip,
                                                     .loader_size = head.loader_size,
                                                     .os_image_size = os_size,
                                                     .non_android_os = args->non_android_os});
        if (!(rebuilt == head)) {
            std::abort();
        }
        for (const std::string& word : pack_arg_words(*args)) {
            if (word.empty() || word.find_first_of(" \t\n*?[]()\\") != std::string::npos) {
                std::abort();
            }
        }
    }
    return 0;
}
