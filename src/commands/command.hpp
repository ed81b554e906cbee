// What the commands share: their options, their one-line failures, and progress output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/failure.hpp"
#include "commands/output.hpp"
#include "copy/stream_copy.hpp"
#include "format/update_head.hpp"

namespace tolvane {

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
