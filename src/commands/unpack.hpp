// SPDX-License-Identifier: MIT
// unpack: the loader, the OS image and the trailer of an update image as three files.
#pragma once

#include "commands/failure.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

// result, when given, is filled when the three files are written.
Outcome run_unpack(const UnpackOptions& options, const EventSink& sink,
                   UnpackResult* result = nullptr);

}  // namespace tolvane
