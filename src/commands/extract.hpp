// SPDX-License-Identifier: MIT
// extract: one piece of an update image, to a file or to standard output.
#pragma once

#include "commands/failure.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

// result, when given, is filled when the piece is written.
Outcome run_extract(const ExtractOptions& options, const EventSink& sink,
                    ExtractResult* result = nullptr);

}  // namespace tolvane
