// The head decoder and its size rules on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "format/update_head.hpp"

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

    std::uint64_t file_size = 0;
    for (std::size_t i = 0; i < 8 && HEAD_SIZE + i < size; ++i) {
        file_size |= std::uint64_t{data[HEAD_SIZE + i]} << (8 * i);
    }
    const std::uint64_t os_size = size_in_file(head, reserved);
    if (reserved.high_mark != HIGH_MARK && os_size != head.os_image_size_low) {
        std::abort();
    }
    // A trailer length, when there is one, must add up exactly: no wrap-around.
    if (const auto diff = size_diff(file_size, head, reserved)) {
        const std::uint64_t end = os_size + head.os_image_offset;
        if (end < os_size) {
            std::abort();
        }
        const bool adds_up =
            *diff >= 0 ? file_size - end == static_cast<std::uint64_t>(*diff) && file_size >= end
                       : end - file_size == static_cast<std::uint64_t>(-*diff) && end > file_size;
        if (!adds_up) {
            std::abort();
        }
    }
    return 0;
}
