// SPDX-License-Identifier: MIT
// The decoder each format is read with in this build: on threads where the host has them
// (TOLVANE_DECODER_THREADS), gzip by ISA-L where the build found it (TOLVANE_ISAL) and it loads,
// bzip2 and lz4 where the build found their libraries (TOLVANE_BZIP2, TOLVANE_LZ4).
#include "files/decoders.hpp"

namespace tolvane {
namespace {

IoResult<std::unique_ptr<Decoder>> made(Compression compression, std::unique_ptr<Decoder> decoder) {
    if (!decoder) {
        return std::unexpected(decode_error(compression, DecodeFault::out_of_memory));
    }
    return decoder;
}

}  // namespace

IoResult<std::unique_ptr<Decoder>> make_decoder(Compression compression) {
    switch (compression) {
        case Compression::gzip:
#if defined(TOLVANE_ISAL)
            if (isal_gzip_loads()) {
                return made(compression, make_isal_gzip_decoder());
            }
#endif
            return made(compression, make_zlib_gzip_decoder());
        case Compression::xz:
#if defined(TOLVANE_DECODER_THREADS)
            return made(compression, make_threaded_xz_decoder());
#else
            return made(compression, make_xz_decoder());
#endif
        case Compression::zstd:
            return made(compression, make_zstd_decoder());
        case Compression::lzma:
            return made(compression, make_lzma_decoder());
        case Compression::bzip2:
#if defined(TOLVANE_BZIP2) && defined(TOLVANE_DECODER_THREADS)
            return made(compression, make_threaded_bzip2_decoder());
#elif defined(TOLVANE_BZIP2)
            return made(compression, make_bzip2_decoder());
#else
            break;
#endif
        case Compression::lz4:
#if defined(TOLVANE_LZ4)
            return made(compression, make_lz4_decoder());
#else
            break;
#endif
        case Compression::none:
            break;
    }
    return std::unexpected(decode_error(compression, DecodeFault::unsupported));
}

}  // namespace tolvane
