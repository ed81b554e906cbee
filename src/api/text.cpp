// SPDX-License-Identifier: MIT
// The public calls that give words, over the layers that word them.
#include "files/file.hpp"
#include "format/compression_word.hpp"
#include "tolvane/compression.hpp"
#include "tolvane/events.hpp"

namespace tolvane {

std::string_view compression_name(Compression compression) {
    return compression_word(compression);
}

std::string error_text(const std::error_code& error) {
    return describe_error(error);
}

}  // namespace tolvane
