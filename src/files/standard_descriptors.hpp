// SPDX-License-Identifier: MIT
// Descriptors 0, 1 and 2 that a caller left closed. A file the command opens would otherwise
// take the lowest free number and be read as standard input or written as standard output:
// progress lines would land inside an image, "-" would read another input again.
// guard_standard_descriptors and was_closed_at_start are public (tolvane/process.hpp): the
// command line calls the first, first thing in main; a library caller owns its descriptors.
#pragma once

#include "tolvane/process.hpp"
