// SPDX-License-Identifier: MIT
// The bzip2 decoder (decompress_bzip2.cpp): libbz2, on one thread or, given the memory, on
// every processor, one block per job.
#pragma once

#include <memory>

#include "files/decompress.hpp"

namespace tolvane {

std::unique_ptr<Decoder> make_bzip2_decoder();

}  // namespace tolvane
