// SPDX-License-Identifier: MIT
#include "commands/command.hpp"

#include <optional>
#include <utility>

#include "copy/stream_copy.hpp"

namespace tolvane {

namespace {

// Opens input files, turning away whatever is not a regular file, and reduces an exact copy to one
// outcome. A refusal passes from regular_input to refusal_line as an InputRefusal, and
// copy_exactly hands what save_file returns to copy_outcome.
std::expected<File, InputRefusal> regular_input(IoResult<File> file) {
    if (!file) {
        return std::unexpected(InputRefusal{file.error()});
    }
    // A failed type query is refused with an empty error as well, so it gets the same line as a
    // pipe.
    if (auto regular = file->is_regular(); !regular || !*regular) {
        return std::unexpected(InputRefusal{});
    }
    return std::move(*file);
}

}  // namespace

Failure refusal_line(const std::string& path, const InputRefusal& refusal) {
    if (refusal.error) {
        return cannot_read(path, refusal.error);
    }
    return {path + " is not a regular file", Cause::invalid_argument};
}

std::expected<File, Failure> open_input_at_once(const std::string& path) {
    auto file = regular_input(File::open_read_at_once(path));
    if (!file) {
        return failure(refusal_line(path, file.error()));
    }
    return std::move(*file);
}

Outcome copy_exactly(BufferedWriter& out, BufferedReader& in, std::uint64_t size,
                     CommandEvents& events, const std::string& in_path, const std::string& out_path,
                     ReadBackDigest* read_back) {
    // Declared outside the if because save_file holds a pointer to it for the whole copy.
    std::optional<FollowWrites> follow;
    if (read_back != nullptr) {
        follow.emplace(*read_back, events.observer());
    }
    return copy_outcome(save_file(out, in, size, follow ? &*follow : events.observer()), size,
                        in_path, out_path);
}

Outcome copy_outcome(const StreamResult<std::uint64_t>& copied, std::uint64_t size,
                     const std::string& in_path, const std::string& out_path) {
    if (!copied) {
        return stream_failure(copied.error(), in_path, out_path);
    }
    // A source that ends early is no stream error, so the count itself has to be compared.
    if (*copied != size) {
        return failure(short_source_line(in_path, *copied, size));
    }
    return {};
}

}  // namespace tolvane
