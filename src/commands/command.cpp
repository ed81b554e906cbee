#include "commands/command.hpp"

#include "copy/progress.hpp"
#include "copy/stream_copy.hpp"

namespace tolvane {

Outcome copy_exactly(BufferedWriter& out, BufferedReader& in, std::uint64_t size,
                     const std::string& label, const std::string& in_path,
                     const std::string& out_path) {
    ProgressLine progress(label, size);
    auto copied = save_file(out, in, size, progress.observer());
    if (!copied) {
        return failure(stream_failure_line(copied.error(), in_path, out_path));
    }
    if (*copied != size) {
        return failure(short_source_line(in_path, *copied, size));
    }
    return {};
}

}  // namespace tolvane
