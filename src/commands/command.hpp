// What the commands share: their options, their one-line failures, and progress output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "copy/stream_copy.hpp"
#include "format/update_head.hpp"

namespace tolvane {

// A command that could not do its job: the one line that says why, for standard output, or
// nothing when the command has already said so in its own output.
struct Failure {
    std::string line;
};

using Outcome = std::expected<void, Failure>;

inline std::unexpected<Failure> fail(std::string line) {
    return std::unexpected(Failure{std::move(line)});
}

// Prints one progress line on standard output at once, so that it is seen before a long step.
void say(std::string_view line);

// The line for a failed copy or digest, naming the file on the side that failed.
std::string stream_failure_line(const StreamError& error, const std::string& source,
                                const std::string& destination);

// The line for a source that delivered fewer bytes than were asked for.
std::string short_source_line(const std::string& source, std::uint64_t got, std::uint64_t wanted);

// Copies exactly size bytes from in to out with save_file, showing progress under label; a
// short copy or a failed read or write becomes its one failure line.
Outcome copy_exactly(BufferedWriter& out, BufferedReader& in, std::uint64_t size,
                     const std::string& label, const std::string& in_path,
                     const std::string& out_path);

struct PackOptions {
    std::vector<std::string> chip;
    std::string loader;
    std::string os_image;
    std::string output;
    bool non_android_os = false;
    std::optional<ReleaseTime> release_time;  // empty: the time of packing
};

struct UnpackOptions {
    std::string update_image;
    std::string output;
};

struct InfoOptions {
    std::string update_image;
    bool json = false;
};

Outcome run_pack(const PackOptions& options);
Outcome run_unpack(const UnpackOptions& options);
Outcome run_info(const InfoOptions& options);

}  // namespace tolvane
