// SPDX-License-Identifier: MIT
// pack: an update image from a loader and an OS image.
#pragma once

#include "commands/failure.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

// result, when given, is filled when the image is made.
Outcome run_pack(const PackOptions& options, const EventSink& sink, PackResult* result = nullptr);

}  // namespace tolvane
