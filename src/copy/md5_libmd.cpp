// SPDX-License-Identifier: MIT
// MD5 from libmd, for the page's engine (wasm32-wasi), where neither OpenSSL nor a platform
// digest is at hand.
#include <md5.h>

#include "copy/md5.hpp"

namespace tolvane {

struct Md5::State {
    MD5_CTX context;
};

Md5::Md5(std::unique_ptr<State> state) : state_(std::move(state)) {}
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
Md5::~Md5() = default;

void md5_without_host_configuration() {}

std::optional<Md5> Md5::create() {
    auto state = std::make_unique<State>();
    MD5Init(&state->context);
    return Md5(std::move(state));
}

bool Md5::update(std::span<const std::uint8_t> bytes) {
    MD5Update(&state_->context, bytes.data(), bytes.size());
    return true;
}

std::optional<Md5Digest> Md5::finish() {
    Md5Digest digest{};
    MD5Final(digest.data(), &state_->context);
    return digest;
}

}  // namespace tolvane
