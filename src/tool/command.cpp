/*
 * Prints output lines and words the messages for a copy from a source to a destination that failed
 * or ended early.
 */
#include "tool/command.hpp"

#include <cstdio>

namespace tolvane {

void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Stdout is usually fully buffered on a pipe, so without the flush a reader there would see
    // lines late.
    std::fflush(stdout);
}

std::string stream_failure_line(const StreamError& error, const std::string& source,
                                const std::string& destination) {
    switch (error.side) {
        case StreamError::Side::read:
            return "cannot read " + source + ": " + describe(error.error);
        case StreamError::Side::write:
            return "cannot write " + destination + ": " + describe(error.error);
        case StreamError::Side::digest:
            // Leaves for the return below, which also covers a value outside the enumerators.
            break;
    }
    return "cannot compute the MD5 digest of " + source;
}

std::string short_source_line(const std::string& source, std::uint64_t got, std::uint64_t wanted) {
    return source + " ended early: got " + std::to_string(got) + " of " + std::to_string(wanted) +
           " bytes";
}

}  // namespace tolvane
