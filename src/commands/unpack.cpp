// unpack: checks an update image and splits it into boot.bin, firmware.img and md5.bin.
#include <array>
#include <string>

#include "commands/command.hpp"
#include "copy/stream_copy.hpp"
#include "files/file.hpp"
#include "files/paths.hpp"
#include "files/replacement_file.hpp"
#include "format/update_head.hpp"

namespace tolvane {
namespace {

#if defined(_WIN32)
constexpr char PATH_SEPARATOR = '\\';
#else
constexpr char PATH_SEPARATOR = '/';
#endif

// Only the last character is examined: on Windows "out/" becomes "out/\".
std::string with_separator(std::string directory) {
    if (directory.empty() || directory.back() != PATH_SEPARATOR) {
        directory += PATH_SEPARATOR;
    }
    return directory;
}

Outcome write_piece(BufferedReader& in, const std::string& in_path, std::uint64_t offset,
                    std::uint64_t size, const std::string& out_path) {
    say("writing " + out_path + "...");
    auto out = ReplacementFile::create(out_path);
    if (!out) {
        return fail("cannot create " + out_path + ": " + describe(out.error()));
    }
    if (auto at = in.seek(offset); !at) {
        return fail("cannot read " + in_path + ": " + describe(at.error()));
    }
    BufferedWriter writer(out->file());
    if (auto copied = copy_exactly(writer, in, size, "writing " + out_path, in_path, out_path);
        !copied) {
        return copied;
    }
    if (auto flushed = writer.flush(); !flushed) {
        return fail("cannot write " + out_path + ": " + describe(flushed.error()));
    }
    if (auto committed = out->commit(); !committed) {
        return fail("cannot write " + out_path + ": " + describe(committed.error()));
    }
    return {};
}

}  // namespace

Outcome run_unpack(const UnpackOptions& options) {
    const std::string& in_path = options.update_image;
    say("unpacking update.img start...");
    if (!path_exists(in_path)) {
        return fail(in_path + " is not exist.");
    }
    if (!path_exists(options.output)) {
        return fail(options.output + " is not exist");
    }
    if (!is_directory(options.output)) {
        return fail(options.output + " is not a directory");
    }
    const std::string out_dir = with_separator(options.output);
    const std::string boot_path = out_dir + "boot.bin";
    const std::string firmware_path = out_dir + "firmware.img";
    const std::string md5_path = out_dir + "md5.bin";

    auto in_file = File::open_read(in_path);
    if (!in_file) {
        return fail("cannot read " + in_path + ": " + describe(in_file.error()));
    }
    if (auto regular = in_file->is_regular(); !regular || !*regular) {
        return fail(in_path + " is not a regular file");
    }
    std::array<std::uint8_t, HEAD_SIZE> head_bytes{};
    auto got = in_file->read(head_bytes);
    if (!got) {
        return fail("cannot read " + in_path + ": " + describe(got.error()));
    }
    const UpdateHead head = decode_head(head_bytes);
    if (*got < HEAD_SIZE || head.tag != UPDATE_TAG) {
        return fail("tag is wrong in the " + in_path);
    }
    auto file_size = in_file->size();
    if (!file_size) {
        return fail("cannot read " + in_path + ": " + describe(file_size.error()));
    }
    const UpdateReserved reserved = decode_reserved(head);
    const std::uint64_t os_image_size = size_in_file(head, reserved);
    const auto trailer_size = size_diff(*file_size, head, reserved);
    if (!trailer_size || !is_valid_trailer_length(*trailer_size)) {
        return fail("size in invalid");
    }
    if (std::uint64_t{head.loader_offset} + head.loader_size > *file_size) {
        return fail("loader of " + in_path + " runs past its end: offset " +
                    std::to_string(head.loader_offset) + " + size " +
                    std::to_string(head.loader_size) + " > " + std::to_string(*file_size) +
                    " bytes");
    }
    for (const std::string* out_path : {&boot_path, &firmware_path, &md5_path}) {
        if (same_file(*out_path, in_path)) {
            return fail("refusing to write " + *out_path + ": it is the update image " + in_path);
        }
    }

    BufferedReader in(*in_file);
    const auto trailer = static_cast<std::uint64_t>(*trailer_size);
    if (auto done = write_piece(in, in_path, head.loader_offset, head.loader_size, boot_path);
        !done) {
        return done;
    }
    if (auto done = write_piece(in, in_path, head.os_image_offset, os_image_size, firmware_path);
        !done) {
        return done;
    }
    if (auto done = write_piece(in, in_path, *file_size - trailer, trailer, md5_path); !done) {
        return done;
    }
    in_file->close();
    say("unpacking " + in_path + " ok.");
    return {};
}

}  // namespace tolvane
