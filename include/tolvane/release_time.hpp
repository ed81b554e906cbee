// SPDX-License-Identifier: MIT
// The packing time an update image records: calendar fields as the clock showed them, no time
// zone.
#pragma once

#include <cstdint>

namespace tolvane {

struct ReleaseTime {
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    friend bool operator==(const ReleaseTime&, const ReleaseTime&) = default;
};

}  // namespace tolvane
