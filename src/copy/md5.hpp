// SPDX-License-Identifier: MIT
// MD5 (RFC 1321) behind one small interface; the platform's library supplies the digest.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// md5_without_host_configuration() is public (tolvane/process.hpp): a library must leave that
// to the program using it.
#include "tolvane/process.hpp"

namespace tolvane {

inline constexpr std::size_t MD5_SIZE = 16;
using Md5Digest = std::array<std::uint8_t, MD5_SIZE>;

class Md5 {
  public:
    // Empty when the library cannot provide an MD5 context.
    static std::optional<Md5> create();
    Md5(Md5&&) noexcept;
    Md5& operator=(Md5&&) noexcept;
    ~Md5();

    bool update(std::span<const std::uint8_t> bytes);
    std::optional<Md5Digest> finish();

  private:
    struct State;
    explicit Md5(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Lowercase hexadecimal, two digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace tolvane
