// SPDX-License-Identifier: MIT
// The decoders, one file each, from the libraries that define the formats: zlib for gzip
// (decoder_gzip.cpp), liblzma for xz and the legacy .lzma (decoder_xz.cpp, decoder_lzma.cpp),
// libzstd (decoder_zstd.cpp), libbz2 (decoder_bzip2.cpp) and liblz4 (decoder_lz4.cpp). Each
// decodes on the calling thread and needs nothing of the host beyond its library: the page's
// engine is built from the same files. Above them, where the host has threads: xz's blocks on
// liblzma's threads (decoder_xz_threads.cpp), bzip2's blocks on threads of their own
// (decoder_bzip2_threads.cpp); and gzip by ISA-L where it loads (decoder_gzip_isal.cpp).
// make_decoder (decoders.cpp) chooses among them for the build. Each factory gives an empty
// pointer where the system has no memory for the decoder.
#pragma once

#include <memory>

#include "files/decompress.hpp"

namespace tolvane {

std::unique_ptr<Decoder> make_zlib_gzip_decoder();
std::unique_ptr<Decoder> make_xz_decoder();
std::unique_ptr<Decoder> make_lzma_decoder();
std::unique_ptr<Decoder> make_zstd_decoder();
std::unique_ptr<Decoder> make_bzip2_decoder();
std::unique_ptr<Decoder> make_lz4_decoder();

// xz on as many of liblzma's threads as the granted memory holds.
std::unique_ptr<Decoder> make_threaded_xz_decoder();
// bzip2 on every processor the process may use when the memory is granted, on one otherwise.
std::unique_ptr<Decoder> make_threaded_bzip2_decoder();
// True when ISA-L's library loads (libisal.so.2), loaded at the first call: nothing links it,
// so that a static program and a host without it build and run as before, with zlib.
bool isal_gzip_loads();
// gzip by ISA-L's inflate, which is two to three times as fast as zlib's on the processors it
// is built for, and reads what zlib's reads; only where isal_gzip_loads().
std::unique_ptr<Decoder> make_isal_gzip_decoder();

}  // namespace tolvane
