// SPDX-License-Identifier: MIT
#include "support/scratch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tolvane::test {

// Gives a test its own temporary directory, removed with its contents when the object ends, and
// makes the bytes that go into its files. write() resolves a name inside the directory and returns
// the full path, ready to hand to a tool. The fillers depend on their arguments alone, so a
// failing case repeats with the same bytes.
Scratch::Scratch() {
    std::string name = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a scratch directory";
    }
    dir_ = name;
}

Scratch::~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string Scratch::write(const std::string& name, const Bytes& bytes) const {
    const std::string full = path(name);
    write_file(full, bytes);
    return full;
}

std::vector<std::string> Scratch::entries_of(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, and callers compare whole lists.
    std::ranges::sort(names);
    return names;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // i * 131 alone repeats every 256 bytes. The i >> 8 term shifts each block: with seed 1,
        // byte 0 is 17 and byte 256 is 18, so a misplaced block shows.
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

Bytes noise(std::size_t size, std::uint64_t seed) {
    Bytes bytes(size);
    for (std::uint8_t& byte : bytes) {
        // Shifts and xors keep a state of 0 at 0, which would make every byte 0.
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

Bytes android_package(std::size_t size, std::uint32_t version, std::uint8_t seed) {
    Bytes bytes = pattern(size, seed);
    const char tag[] = {'Q', 'V', 'A', 'F'};
    std::copy_n(tag, std::min<std::size_t>(4, size), bytes.begin());
    // Low byte first: 0x01020304 is stored as 04 03 02 01. A package that ends inside the word
    // gets the bytes that fit.
    for (std::size_t i = 0; i < 4 && 132 + i < size; ++i) {
        bytes[132 + i] = static_cast<std::uint8_t>(version >> (8 * i));
    }
    return bytes;
}

}  // namespace tolvane::test
