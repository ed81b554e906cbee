// SPDX-License-Identifier: MIT
// MD5 from OpenSSL's libcrypto through its EVP interface.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "copy/md5.hpp"

namespace tolvane {

struct Md5::State {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context;
};

Md5::Md5(std::unique_ptr<State> state) : state_(std::move(state)) {}
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
Md5::~Md5() = default;

void md5_without_host_configuration() {
    // Without this, the first digest loads the configuration file that OPENSSL_CONF names, and a
    // broken one there makes every digest fail. MD5 needs nothing a configuration could give.
    // Nor the tables of the old names of every cipher and digest, which the first fetch would
    // build (a tenth of a start): MD5 is fetched from the provider by its name.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                        nullptr);
    // The first fetch of MD5 builds libcrypto's method store. Made on a worker thread (the
    // read-back digest) when memory runs short, it can leave a store without its lock, and the
    // next digest follows a null pointer. Made here, on the main thread before any other, it
    // has held at every limit the tests try: the digests then work or fail with a line.
    EVP_MD_free(EVP_MD_fetch(nullptr, "MD5", nullptr));
}

std::optional<Md5> Md5::create() {
    auto state = std::make_unique<State>();
    state->context.reset(EVP_MD_CTX_new());
    if (!state->context || EVP_DigestInit_ex(state->context.get(), EVP_md5(), nullptr) != 1) {
        return std::nullopt;
    }
    return Md5(std::move(state));
}

bool Md5::update(std::span<const std::uint8_t> bytes) {
    return EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<Md5Digest> Md5::finish() {
    Md5Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 ||
        length != MD5_SIZE) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace tolvane
