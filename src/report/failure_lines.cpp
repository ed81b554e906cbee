// SPDX-License-Identifier: MIT
#include "report/failure_lines.hpp"

#include <algorithm>
#include <cerrno>

#include "format/bytes.hpp"
#include "format/image_layout.hpp"
#include "format/version_probe.hpp"

namespace tolvane {

std::string message_of(const std::error_code& error) {
    return error.message();
}

std::error_code implied_error(Cause cause) {
    switch (cause) {
        case Cause::not_found:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case Cause::not_a_directory:
            return std::make_error_code(std::errc::not_a_directory);
        default:
            break;
    }
    return {};
}

Cause cause_of(const std::error_code& error) {
    const std::error_condition condition = error.default_error_condition();
    if (condition == std::errc::no_such_file_or_directory) {
        return Cause::not_found;
    }
    bool over_quota = false;
#ifdef EDQUOT
    over_quota = condition == std::error_condition(EDQUOT, std::generic_category());
#endif
    if (condition == std::errc::no_space_on_device || condition == std::errc::file_too_large ||
        over_quota) {
        return Cause::no_room;
    }
    if (condition == std::errc::permission_denied ||
        condition == std::errc::operation_not_permitted) {
        return Cause::permission;
    }
    if (condition == std::errc::not_a_directory) {
        return Cause::not_a_directory;
    }
    if (condition == std::errc::operation_canceled) {
        return Cause::cancelled;
    }
    return Cause::io;
}

Failure cannot_line(const char* step, const std::string& path, const std::error_code& error,
                    Describe describe) {
    return {std::string("cannot ") + step + " " + path + ": " + describe(error), cause_of(error),
            error};
}

Failure cannot_read_line(const std::string& path, const std::error_code& error, Describe describe) {
    // A wait for a pipe ended by the call's cancel request.
    if (error == std::errc::operation_canceled) {
        return {"cancelled", Cause::cancelled};
    }
    return cannot_line("read", path, error, describe);
}

Failure digest_failure_line(const std::string& path) {
    return {"cannot compute the MD5 digest of " + path, Cause::other};
}

std::string invalid_chip_line(const std::string& chip) {
    // The name as a one-item list literal, as the refusal has always shown it: ['QV1'].
    const bool double_quoted =
        chip.find('\'') != std::string::npos && chip.find('"') == std::string::npos;
    const char quote = double_quoted ? '"' : '\'';
    std::string text = "invalid chip [";
    text += quote;
    for (char c : chip) {
        if (c == '\\' || c == quote) {
            text += '\\';
        }
        text += c;
    }
    return text + quote + "]";
}

Failure no_version_line(const std::string& chip_name, ChipCode chip,
                        std::span<const std::uint8_t> os_image_start, const std::string& os_image) {
    std::string hint;
    if (is_flax_chip(chip)) {
        hint = chip_name + " expects the tag QVflaxFW at offsets 504-511 of the OS image";
        if (has_package_tag(os_image_start)) {
            hint += "; " + os_image + " is an Android package (tag QVAF at offset 0)";
        } else if (os_image_start.size() < SECTOR_SIZE) {
            hint += "; " + os_image + " is only " + std::to_string(os_image_start.size()) +
                    " bytes long";
        }
    } else {
        hint = chip_name +
               " expects an Android package as OS image: the tag QVAF at offset 0, the version "
               "at offset 132";
        if (has_flax_sector_tag(os_image_start)) {
            hint += "; " + os_image + " is a flax-class image (tag QVflaxFW at offsets 504-511)";
        }
    }
    return {"get version failed\n" + hint, Cause::invalid_argument,
            implied_error(Cause::invalid_argument)};
}

Failure missing_input_line(const std::string& path) {
    return {path + " is not exist", Cause::not_found, implied_error(Cause::not_found)};
}

Failure loader_too_large_line(const std::string& loader, std::uint64_t size) {
    return {loader + " is too large for an update image: " + std::to_string(size) +
                " bytes, at most " + std::to_string(0xFFFFFFFFull - HEAD_SIZE),
            Cause::invalid_argument, implied_error(Cause::invalid_argument)};
}

Failure short_source_line(const std::string& source, std::uint64_t got, std::uint64_t wanted) {
    return {source + " ended early: got " + std::to_string(got) + " of " + std::to_string(wanted) +
                " bytes",
            Cause::io};
}

Failure ended_early_line(const std::string& source, std::string_view piece, std::uint64_t position,
                         std::uint64_t end) {
    return {source + " ended early, in the " + std::string(piece) + ": got " +
                std::to_string(position) + " of " + std::to_string(end) + " bytes",
            Cause::not_an_image};
}

std::string no_rebuild_line(const std::string& path, const std::string& why) {
    return "no pack options rebuild " + path + ": " + why;
}

std::expected<std::vector<std::string>, Failure> pack_args_words(const std::string& path,
                                                                 const RebuiltImage& image) {
    const auto args = pack_args_of(image);
    if (!args) {
        return std::unexpected(
            Failure{no_rebuild_line(path, args.error().field + " " + args.error().reason),
                    Cause::not_an_image, implied_error(Cause::not_an_image)});
    }
    return pack_arg_words(*args);
}

bool digest_matches(const std::string& hex, std::span<const std::uint8_t> stored) {
    const bool a_digest = stored.size() >= TRAILER_SIZE &&
                          std::ranges::all_of(stored.first(TRAILER_SIZE), [](std::uint8_t b) {
                              return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f');
                          });
    return !a_digest ||
           std::ranges::equal(hex, stored.first(TRAILER_SIZE), [](char a, std::uint8_t b) {
               return static_cast<std::uint8_t>(a) == b;
           });
}

Failure mismatch_line(const std::string& path, const std::string& remedy) {
    return {path + ": the MD5 digest does not match the trailer; " + remedy, Cause::not_an_image,
            implied_error(Cause::not_an_image)};
}

bool needs_the_end(const PackArgsRefusal& refusal) {
    return refusal.field == "os_image_size" || refusal.field == "trailer" ||
           refusal.field == "version";
}

std::optional<std::string> layout_refusal(const UpdateHead& head, std::uint64_t file_size,
                                          const std::string& in_path) {
    const auto layout = image_layout(head, file_size);
    if (layout) {
        return std::nullopt;
    }
    switch (layout.error().front()) {
        case LayoutFault::wrong_tag:
            return "tag is wrong in the " + in_path;
        case LayoutFault::wrong_trailer_length:
            return "size in invalid";
        case LayoutFault::loader_past_end:
            break;
    }
    return "loader of " + in_path + " runs past its end: offset " +
           std::to_string(head.loader_offset) + " + size " + std::to_string(head.loader_size) +
           " > " + std::to_string(file_size) + " bytes";
}

std::optional<Failure> pieces_refusal(std::span<const std::uint8_t> first,
                                      std::optional<std::uint64_t> size, const std::string& path) {
    const auto refused = [](std::string line) {
        return Failure{std::move(line), Cause::not_an_image, implied_error(Cause::not_an_image)};
    };
    // The tag needs no more than its four bytes.
    if (first.size() < 4 || get_u32le(first, 0) != UPDATE_TAG) {
        return refused("tag is wrong in the " + path);
    }
    if (first.size() < HEAD_SIZE) {
        return ended_early_line(path, "head", first.size(), HEAD_SIZE);
    }
    const UpdateHead head = decode_head(first.first<HEAD_SIZE>());
    const ImageRegion os_image{head.os_image_offset, size_in_file(head, decode_reserved(head))};
    if (os_image.size > UINT64_MAX - os_image.offset) {
        return refused("size in invalid");  // no file, and no stream, can be that long
    }
    if (size) {
        if (auto refusal = layout_refusal(head, *size, path)) {
            return refused(std::move(*refusal));
        }
    }
    return std::nullopt;
}

}  // namespace tolvane
