#include "commands/command.hpp"

#include <cstdio>

#include "copy/progress.hpp"

namespace tolvane {

void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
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
            break;
    }
    return "cannot compute the MD5 digest of " + source;
}

std::string short_source_line(const std::string& source, std::uint64_t got, std::uint64_t wanted) {
    return source + " ended early: got " + std::to_string(got) + " of " + std::to_string(wanted) +
           " bytes";
}

Outcome copy_exactly(BufferedWriter& out, BufferedReader& in, std::uint64_t size,
                     const std::string& label, const std::string& in_path,
                     const std::string& out_path) {
    ProgressLine progress(label, size);
    auto copied = save_file(out, in, size, progress.observer());
    if (!copied) {
        return fail(stream_failure_line(copied.error(), in_path, out_path));
    }
    if (*copied != size) {
        return fail(short_source_line(in_path, *copied, size));
    }
    return {};
}

}  // namespace tolvane
