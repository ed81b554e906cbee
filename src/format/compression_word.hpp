// SPDX-License-Identifier: MIT
// The names info prints for how an image is stored; the public compression_name gives them.
#pragma once

#include <string_view>

#include "tolvane/compression.hpp"

namespace tolvane {

constexpr std::string_view compression_word(Compression compression) {
    switch (compression) {
        case Compression::gzip:
            return "gzip";
        case Compression::xz:
            return "xz";
        case Compression::zstd:
            return "zstd";
        case Compression::bzip2:
            return "bzip2";
        case Compression::lz4:
            return "lz4";
        case Compression::lzma:
            return "lzma";
        case Compression::none:
            break;
    }
    return "none";
}

}  // namespace tolvane
