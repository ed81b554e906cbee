// SPDX-License-Identifier: MIT
// verify: many update images checked at once, each reported in the order given.
#pragma once

#include <expected>
#include <vector>

#include "tolvane/tolvane.hpp"

namespace tolvane {

std::expected<std::vector<ImageInfo>, Failure> run_verify(const VerifyOptions& options,
                                                          const EventSink& sink);

}  // namespace tolvane
