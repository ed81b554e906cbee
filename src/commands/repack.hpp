// SPDX-License-Identifier: MIT
// repack: an update image again with head fields changed, in one pass.
#pragma once

#include "commands/failure.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

// result, when given, is filled when the image is made.
Outcome run_repack(const RepackOptions& options, const EventSink& sink,
                   PackResult* result = nullptr);

}  // namespace tolvane
