// SPDX-License-Identifier: MIT
#include "format/pack_args.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "format/chip_code.hpp"
#include "format/release_time.hpp"
#include "format/version_probe.hpp"

namespace tolvane {
namespace {

// Decides whether pack could have written an image and, if so, which options reproduce it.
// pack_args_of checks the head's own values first, then has make_update_head build a second head
// from them and compares the two, and last holds the trailer and the version against the image's
// bytes. The first mismatch ends the run with a refusal naming the field. The early checks must
// stay ahead of the second head, which is built from the values they accept. pack_arg_words turns
// the accepted options into command words.
std::unexpected<PackArgsRefusal> refuse(std::string field, std::string reason) {
    return std::unexpected(PackArgsRefusal{std::move(field), std::move(reason)});
}

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string mark_text(const std::array<std::uint8_t, 2>& mark) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x", mark[0], mark[1]);
    return text;
}

// A word that unquoted $(...) hands on as it is: no field separator of the default IFS, and
// nothing that pathname expansion (extended patterns included) would treat as a pattern.
bool survives_word_splitting(std::string_view word) {
    return word.find_first_of(" \t\n*?[]()\\") == std::string_view::npos;
}

// Gives the name only if the name, handed back to pack as one unquoted word, yields the same code
// again; otherwise the refusal quotes the code in decimal and hexadecimal.
std::expected<std::string, PackArgsRefusal> chip_of(std::int32_t chip) {
    const std::string code = std::to_string(chip) + " (" + hex32(static_cast<ChipCode>(chip)) + ")";
    const std::optional<std::string> name = chip_name(chip);
    if (!name) {
        return refuse("chip", "is " + code + ", which no chip name gives");
    }
    // chip_name also names families whose names are too long for convert_chip: code 0x11 gives
    // QVMARLIN, eight characters where six are the limit, so the way back fails here.
    const std::string names[] = {*name};
    if (convert_chip(names) != static_cast<ChipCode>(chip)) {
        return refuse("chip",
                      "is " + code + ", the family " + *name + ", whose name pack does not take");
    }
    // A packed code may hold any printable ASCII: 0x39200000 gives 'QV9 ' with a trailing space,
    // which converts back correctly but would lose the space as an unquoted word.
    if (!survives_word_splitting(*name)) {
        return refuse("chip", "is " + code + ", the name '" + *name +
                                  "', which the shell would split or expand");
    }
    return *name;
}

// An empty result means the values are equal, so callers can return whatever comes back. Both
// values must deduce the same Number, which is why the comparison with a literal 0 in pack_args_of
// names the type.
template <class Number>
std::optional<PackArgsRefusal> differs(std::string field, Number found, Number written) {
    if (found == written) {
        return std::nullopt;
    }
    return PackArgsRefusal{std::move(field),
                           "is " + std::to_string(found) + ", not " + std::to_string(written)};
}

// The fields pack derives from the sizes and the flag, compared in the order of the head.
std::optional<PackArgsRefusal> derived_field_differs(const UpdateHead& head,
                                                     const UpdateHead& written) {
    if (auto found = differs("loader_offset", head.loader_offset, written.loader_offset)) {
        return found;
    }
    // This has its own message, not that of differs, to show where the wanted number comes from: a
    // loader of 1000 bytes puts the OS image at 1102.
    if (head.os_image_offset != written.os_image_offset) {
        return PackArgsRefusal{"os_image_offset", "is " + std::to_string(head.os_image_offset) +
                                                      ", not 102 + loader_size = " +
                                                      std::to_string(written.os_image_offset)};
    }
    // Both heads go through the same decoding, so a difference can be reported under the name of
    // its field. os_type is not compared here, as pack_args_of has already limited it to two
    // values and passes the matching flag on.
    const UpdateReserved found = decode_reserved(head);
    const UpdateReserved wanted = decode_reserved(written);
    if (auto differ = differs("os_size_mib", found.os_size_mib, wanted.os_size_mib)) {
        return differ;
    }
    if (auto differ = differs("reserved_short", found.reserved_short, wanted.reserved_short)) {
        return differ;
    }
    if (found.reserved_bytes != wanted.reserved_bytes) {
        return PackArgsRefusal{"reserved_bytes", "are not all zero"};
    }
    if (found.high_mark != wanted.high_mark) {
        return PackArgsRefusal{"high_mark", "is " + mark_text(found.high_mark) + ", not " +
                                                mark_text(wanted.high_mark)};
    }
    if (auto differ =
            differs("os_image_size_high", found.os_image_size_high, wanted.os_image_size_high)) {
        return differ;
    }
    // The decoded fields have matched by now, so a difference that remains is reported as lying
    // behind the record. This comparison has to stay last for that message to fit.
    if (head.reserved_area != written.reserved_area) {
        return PackArgsRefusal{"reserved_area", "holds bytes past its first " +
                                                    std::to_string(RESERVED_RECORD_SIZE) +
                                                    " that are not zero"};
    }
    return std::nullopt;
}

// Upper case A to F is refused. An empty span passes, so the caller checks the length first.
bool is_lower_hex(std::span<const std::uint8_t> bytes) {
    return std::ranges::all_of(
        bytes, [](std::uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); });
}

}  // namespace

std::expected<PackArgs, PackArgsRefusal> pack_args_of(const RebuiltImage& image) {
    const UpdateHead& head = image.head;
    if (head.tag != UPDATE_TAG) {
        return refuse("tag", "is not QVFW");
    }
    if (auto found = differs<std::uint32_t>("head_size", head.head_size, HEAD_SIZE)) {
        return std::unexpected(*found);
    }
    if (auto found = differs<std::uint32_t>("reserved_word", head.reserved_word, 0)) {
        return std::unexpected(*found);
    }
    // The time goes to text and back because the head can hold numbers that are no date: month 13
    // prints without complaint, but parsed_release_time refuses it, and the command line would
    // too.
    const std::string time = release_time_text(head.release_time);
    if (parsed_release_time(time) != head.release_time) {
        return refuse("release_time", "is " + time + ", not a time --release_time takes");
    }
    auto chip = chip_of(head.chip);
    if (!chip) {
        return std::unexpected(chip.error());
    }
    // The OS image offset is the head size plus the loader size and has to fit 32 bits, so with a
    // head of 102 bytes the largest loader is 4294967193 bytes.
    if (!loader_size_fits(head.loader_size)) {
        return refuse("loader_size", "is " + std::to_string(head.loader_size) + ", more than " +
                                         std::to_string(0xFFFFFFFFull - HEAD_SIZE) +
                                         ", the most pack writes");
    }
    // The type shrinks to a single flag below. A value such as 2 would pass as Android there and
    // be lost, so it has to be refused first.
    const UpdateReserved reserved = decode_reserved(head);
    if (reserved.os_type != ANDROID_OS && reserved.os_type != 0) {
        return refuse("os_type", "is " + std::to_string(reserved.os_type) +
                                     ", not 1 (Android) or 0 (--non_android_os)");
    }
    const bool non_android_os = reserved.os_type == 0;
    const std::uint64_t os_image_size = size_in_file(head, reserved);
    // Version, time, chip and sizes are copied from the image, so comparing the two heads says
    // nothing about them. It tests what make_update_head derives; the version gets its own check
    // further down.
    const UpdateHead written = make_update_head({
        .version = head.version,
        .release_time = head.release_time,
        .chip = head.chip,
        .loader_size = head.loader_size,
        .os_image_size = os_image_size,
        .non_android_os = non_android_os,
    });
    if (auto found = derived_field_differs(head, written)) {
        return std::unexpected(*found);
    }
    // The difference is signed: a file of 5000 bytes whose OS image would end at 5102 gives -102.
    // That is reported as an OS image too large for the file, not as a bad trailer.
    const std::optional<std::int64_t> trailer_size = size_diff(image.file_size, head, reserved);
    if (!trailer_size || *trailer_size < 0) {
        return refuse("os_image_size", "is " + std::to_string(os_image_size) +
                                           ", more than the file holds behind os_image_offset");
    }
    // This is stricter than image_layout, which accepts several trailer lengths; here only the one
    // length TRAILER_SIZE passes.
    if (*trailer_size != static_cast<std::int64_t>(TRAILER_SIZE)) {
        return refuse("trailer", "is " + std::to_string(*trailer_size) + " bytes, not " +
                                     std::to_string(TRAILER_SIZE));
    }
    // The size above was computed from the head and file_size, while these bytes come separately
    // from the caller, so their count is checked as well.
    if (image.trailer.size() != TRAILER_SIZE || !is_lower_hex(image.trailer)) {
        return refuse("trailer",
                      "is not " + std::to_string(TRAILER_SIZE) + " lowercase hexadecimal digits");
    }
    const auto code = static_cast<ChipCode>(head.chip);
    const std::optional<std::uint32_t> version = version_from_header(image.os_image_start, code);
    if (!version) {
        return refuse("version",
                      "is " + hex32(head.version) + ", but the OS image holds none for " + *chip);
    }
    // pack takes no version option here, so the version it would find in the OS image must equal
    // the one in the head, or the rebuilt head would differ.
    if (*version != head.version) {
        return refuse("version",
                      "is " + hex32(head.version) + ", but the OS image gives " + hex32(*version));
    }
    return PackArgs{*chip, head.release_time, non_android_os};
}

// Names and values are separate words, and the flag stands alone without a value. For an Android
// image the flag is left out, giving four words instead of five.
std::vector<std::string> pack_arg_words(const PackArgs& args) {
    std::vector<std::string> words = {"--chip", args.chip, "--release_time",
                                      release_time_text(args.release_time)};
    if (args.non_android_os) {
        words.emplace_back("--non_android_os");
    }
    return words;
}

}  // namespace tolvane
