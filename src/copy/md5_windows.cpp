// SPDX-License-Identifier: MIT
// MD5 from the platform on Windows: the CNG primitives of bcrypt.dll.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "copy/md5.hpp"

namespace tolvane {

struct Md5::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) {
            ::BCryptDestroyHash(hash);
        }
        if (algorithm != nullptr) {
            ::BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    }
};

Md5::Md5(std::unique_ptr<State> state) : state_(std::move(state)) {}
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
Md5::~Md5() = default;

// CNG reads no configuration from the environment.
void md5_without_host_configuration() {}

std::optional<Md5> Md5::create() {
    auto state = std::make_unique<State>();
    if (!BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(
            ::BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0))) {
        return std::nullopt;
    }
    return Md5(std::move(state));
}

bool Md5::update(std::span<const std::uint8_t> bytes) {
    // BCryptHashData takes a ULONG count; pieces are far smaller, but stay correct for any span.
    while (!bytes.empty()) {
        const ULONG take = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!BCRYPT_SUCCESS(
                ::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), take, 0))) {
            return false;
        }
        bytes = bytes.subspan(take);
    }
    return true;
}

std::optional<Md5Digest> Md5::finish() {
    Md5Digest digest{};
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest.data(),
                                           static_cast<ULONG>(digest.size()), 0))) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace tolvane
