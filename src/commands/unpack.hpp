// SPDX-License-Identifier: MIT
// unpack: the loader, the OS image and the trailer of an update image as three files.
#pragma once

#include "commands/failure.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

// result, when given, is filled when the three files are written.
// The three files unpack writes into directory, named as its lines name them; a drive-relative
// directory on Windows ("E:") is resolved first, and a separator put behind one that lacks it.
UnpackResult unpack_piece_paths(const std::string& directory);

Outcome run_unpack(const UnpackOptions& options, const EventSink& sink,
                   UnpackResult* result = nullptr);

}  // namespace tolvane
