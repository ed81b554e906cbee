// SPDX-License-Identifier: MIT
// A temporary directory for one test, with helpers to make and read the files in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane::test {

using Bytes = std::vector<std::uint8_t>;

class Scratch {
  public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string write(const std::string& name, const Bytes& bytes) const;
    // Names of everything in the directory, sorted.
    std::vector<std::string> entries() const { return entries_of(dir_.string()); }
    static std::vector<std::string> entries_of(const std::string& directory);

  private:
    std::filesystem::path dir_;
};

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);
Bytes bytes_of(const std::string& text);
// Deterministic filler: byte i is a function of i and seed.
Bytes pattern(std::size_t size, std::uint8_t seed = 1);
// Bytes that do not compress (xorshift from seed, which must not be 0), so that a cut or a
// damaged byte lands inside compressed data and a compressed stream is as long as its data.
Bytes noise(std::size_t size, std::uint64_t seed);
// An Android package: Q V A F, then filler, with the version word at offset 132.
Bytes android_package(std::size_t size, std::uint32_t version, std::uint8_t seed = 7);

// The cases of a table that this machine cannot run. The other cases run; the test then ends
// skipped, with every reason, so that the skip is reported like any other.
class SkippedCases {
  public:
    void note(const std::string& name, const std::string& reason) {
        text_ += (text_.empty() ? "" : "; ") + name + ": " + reason;
    }
    bool any() const { return !text_.empty(); }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

#define END_WITH_SKIPPED_CASES(skipped)                                          \
    do {                                                                         \
        if ((skipped).any()) {                                                   \
            GTEST_SKIP() << "the other cases ran; skipped " << (skipped).text(); \
        }                                                                        \
    } while (false)

}  // namespace tolvane::test
