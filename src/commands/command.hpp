// What the commands share: how dispatch sees a command's command line, and the exact copy
// that pack and unpack both make. Each command's own options live in its header.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/option_parser.hpp"
#include "commands/events.hpp"
#include "commands/failure.hpp"
#include "copy/read_back.hpp"
#include "files/file.hpp"

namespace tolvane {

// A command's options and the ones it cannot run without, in the order the parser lists them.
struct CommandLine {
    ParserDefinition parser;
    std::span<const std::string_view> required;
    // The lines on standard output are what the command is for (info), not only progress:
    // when they cannot be written, the command has failed.
    bool lines_are_output = false;
};

// Why a file the command reads cannot be used: the error of the open, or none when it opened
// but is not a regular file.
struct InputRefusal {
    std::error_code error;
};

// Opens a file the command reads: it must open, and it must be a regular file.
std::expected<File, InputRefusal> open_input_file(const std::string& path);
FailureLine refusal_line(const std::string& path, const InputRefusal& refusal);
// The same, with the refusal as its failure line.
std::expected<File, Failure> open_input(const std::string& path);
// The same without waiting for a writer: a named pipe is refused at once. For inputs that must
// be whole before they are read (pack's, whose sizes go into the head first).
std::expected<File, Failure> open_input_at_once(const std::string& path);

// Copies exactly size bytes from in to out with save_file, reporting progress to events; a
// short copy or a failed read or write becomes its one failure line. A read-back of out, when
// given, hears of each step.
Outcome copy_exactly(BufferedWriter& out, BufferedReader& in, std::uint64_t size,
                     CommandEvents& events, const std::string& in_path, const std::string& out_path,
                     ReadBackDigest* read_back = nullptr);

}  // namespace tolvane
