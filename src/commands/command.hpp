// SPDX-License-Identifier: MIT
// What the commands share: opening the files they read, and the exact copy that pack and
// unpack both make.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "commands/events.hpp"
#include "commands/failure.hpp"
#include "copy/read_back.hpp"
#include "files/file.hpp"

namespace tolvane {

// Why a file the command reads cannot be used: the error of the open, or none when it opened
// but is not a regular file.
struct InputRefusal {
    std::error_code error;
};

Failure refusal_line(const std::string& path, const InputRefusal& refusal);
// Opens a file the command reads without waiting for a writer: a named pipe is refused at
// once. For inputs that must be whole before they are read (pack's, whose sizes go into the
// head first).
std::expected<File, Failure> open_input_at_once(const std::string& path);

// The outcome of a copy that was to move exactly size bytes: a failed read or write, or a
// short source, becomes its one failure line.
Outcome copy_outcome(const StreamResult<std::uint64_t>& copied, std::uint64_t size,
                     const std::string& in_path, const std::string& out_path);

// Copies exactly size bytes from in to out with save_file, reporting progress to events; a
// short copy or a failed read or write becomes its one failure line. A read-back of out, when
// given, hears of each step.
Outcome copy_exactly(BufferedWriter& out, BufferedReader& in, std::uint64_t size,
                     CommandEvents& events, const std::string& in_path, const std::string& out_path,
                     ReadBackDigest* read_back = nullptr);

}  // namespace tolvane
