// SPDX-License-Identifier: MIT
#include "files/standard_descriptors.hpp"

namespace tolvane {

// A Windows process without a standard handle gets none in its place: the C runtime's streams
// then fail their writes, and no file the command opens takes their place.
void guard_standard_descriptors() {}

bool was_closed_at_start(StandardDescriptor) {
    return false;
}

}  // namespace tolvane
