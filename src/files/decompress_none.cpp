// SPDX-License-Identifier: MIT
// The decoders of a build without the compression libraries: every compressed image is
// recognised and refused with that reason.
#include "files/decompress.hpp"

namespace tolvane {

IoResult<std::unique_ptr<Decoder>> make_decoder(Compression compression) {
    return std::unexpected(decode_error(compression, DecodeFault::unsupported));
}

}  // namespace tolvane
