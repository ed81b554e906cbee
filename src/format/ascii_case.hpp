// SPDX-License-Identifier: MIT
// Case folding of the ASCII letters A-Z and a-z, whatever the locale: chip names, command words
// and option names are ASCII, and other bytes pass unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

std::string lower_case(std::string_view text);
std::string upper_case(std::string_view text);

}  // namespace tolvane
