// SPDX-License-Identifier: MIT
// Descriptors 0, 1 and 2 that a caller left closed. A file the command opens would otherwise
// take the lowest free number and be read as standard input or written as standard output:
// progress lines would land inside an image, "-" would read another input again.
#pragma once

namespace tolvane {

enum class StandardDescriptor { input = 0, output = 1, error = 2 };

// Opens each closed standard descriptor on the null device and remembers that it was closed.
// Called once, first thing in the command line's main; a library caller owns its descriptors.
void guard_standard_descriptors();

// True when the descriptor was closed when the process started: "-" then names nothing.
bool was_closed_at_start(StandardDescriptor descriptor);

}  // namespace tolvane
