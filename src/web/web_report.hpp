// SPDX-License-Identifier: MIT
// The page's result for one checked image: the report and the command line's words for it,
// from the functions the command line prints them with.
#pragma once

#include <optional>
#include <string>

#include "report/image_report.hpp"

namespace tolvane::web {

// One JSON object: "report" as info --json prints it, "lines" as info prints them (or, for an
// image it could not read, its one line), "checked" as verify's line for the image, its
// "verdict" (ok, mismatch, unchecked, not_an_image or unreadable) and whether it is "sound".
std::string report_result(const ImageInfo& report, const std::optional<Failure>& unreadable);

}  // namespace tolvane::web
