// SPDX-License-Identifier: MIT
// How an update image was stored: plain, or compressed in one of the formats tolvane reads.
// A format is told by the file's first bytes, never by its name.
#pragma once

#include <string_view>

#include "tolvane/export.h"

namespace tolvane {

enum class Compression { none, gzip, xz, zstd, bzip2, lz4, lzma };

// "none", "gzip", "xz", "zstd", "bzip2", "lz4" or "lzma": the names info prints. The view is of
// a string that lives as long as the program and ends in a NUL.
TOLVANE_API std::string_view compression_name(Compression compression);

}  // namespace tolvane
