// SPDX-License-Identifier: MIT
// The read-back digest on Windows: the serial read-back only.
#include "copy/read_back.hpp"

namespace tolvane {

struct ReadBackDigest::Shared {};

ReadBackDigest::ReadBackDigest(File& file, std::uint64_t count, Mode)
    : file_(file), count_(count) {}

ReadBackDigest::~ReadBackDigest() = default;

void ReadBackDigest::advanced() {}

// The serial read-back reads every byte from the file itself.
void ReadBackDigest::shared_from(const File&, std::uint64_t, std::uint64_t, std::uint64_t,
                                 const ChangeStamp&) {}

StreamResult<DigestResult> ReadBackDigest::join_reader() {
    return std::unexpected(
        StreamError{StreamError::Side::digest, std::make_error_code(std::errc::not_supported)});
}

}  // namespace tolvane
