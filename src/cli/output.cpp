// SPDX-License-Identifier: MIT
#include "cli/output.hpp"

#include <new>
#include <string>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cli/console.hpp"
#include "tolvane/process.hpp"

namespace tolvane {

namespace {
std::optional<std::error_code> failed_output;
}  // namespace

void write_text(std::FILE* stream, std::string_view text) {
    // Standard output closed by the caller now holds the null device: what is written there
    // is lost, as it would have been, and the command says so as it did.
    if (stream == stdout && !failed_output && was_closed_at_start(StandardDescriptor::output)) {
        failed_output = std::make_error_code(std::errc::bad_file_descriptor);
    }
    if (stream == stdout && failed_output) {
        return;
    }
    // UTF-16 on a Windows console, the UTF-8 bytes elsewhere
    if (auto written = write_to_stream(stream, text); !written && stream == stdout) {
        failed_output = written.error();
    }
}

std::optional<std::error_code> standard_output_failure() {
    return failed_output;
}

namespace {
bool lines_to_standard_error = false;
}  // namespace

void say(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_text(lines_to_standard_error ? stderr : stdout, text);
}

void send_lines_to_standard_error() {
    lines_to_standard_error = true;
}

}  // namespace tolvane

namespace tolvane {
namespace {

// Nothing here may allocate: the line is written straight to the descriptor.
void say_out_of_memory_and_end() {
    static constexpr char LINE[] = "cannot allocate memory\n";
    const int descriptor = ::fileno(lines_to_standard_error ? stderr : stdout);
#if defined(_WIN32)
    ::_write(descriptor, LINE, sizeof LINE - 1);
#else
    [[maybe_unused]] const auto written = ::write(descriptor, LINE, sizeof LINE - 1);
#endif
    end_with_pending_removed(1);
}

}  // namespace

void install_out_of_memory_line() {
    std::set_new_handler(say_out_of_memory_and_end);
}

}  // namespace tolvane
