// SPDX-License-Identifier: MIT
#include "format/size_text.hpp"

#include <cstdio>
#include <iterator>

namespace tolvane {
namespace {

std::string one_decimal(double value, const char* unit) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}

}  // namespace

std::string human_size(std::uint64_t bytes) {
    static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(UNITS)) {
        value /= 1024;
        ++unit;
    }
    return one_decimal(value, UNITS[unit]);
}

std::string mebibytes(double bytes) {
    return one_decimal(bytes / (1024.0 * 1024.0), "MiB");
}

}  // namespace tolvane
