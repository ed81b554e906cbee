// Output checks on Windows: none yet; a failure is reported when the write fails.
#include "files/output_checks.hpp"

namespace tolvane {

std::expected<void, OutputRefusal> check_outputs(std::span<const PlannedOutput>) {
    return {};
}

}  // namespace tolvane
