// SPDX-License-Identifier: MIT
// compute_md5, fed in 2048-byte pieces, against one-shot EVP MD5 over 64 KiB buffers of the
// same bytes in memory: the cost of the piece loop itself.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "copy/stream_copy.hpp"

namespace {

// Both benchmarks hash the one buffer that data() builds on its first call, so they differ only in
// how the bytes reach the digest. One passes blocks straight to EVP; the other lets compute_md5
// pull spans from a MemoryReader. Each calls data() before its timed loop, which keeps the filling
// of the buffer out of the measurement.
constexpr std::size_t DATA_SIZE = 64 * 1024 * 1024;
constexpr std::size_t EVP_BUFFER = 64 * 1024;

const std::vector<std::uint8_t>& data() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> random(DATA_SIZE);
        std::mt19937_64 generator(42);
        // Eight bytes are written per step with no bounds check, so DATA_SIZE must stay a multiple
        // of 8.
        for (std::size_t i = 0; i < random.size(); i += 8) {
            const std::uint64_t value = generator();
            for (std::size_t j = 0; j < 8; ++j) {
                // Low byte first whatever the host's byte order: 0x0102 gives 02, then 01.
                random[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
            }
        }
        return random;
    }();
    return bytes;
}

// Hands out pieces of memory without copying, as BufferedReader hands out its buffer.
struct MemoryReader {
    std::span<const std::uint8_t> bytes;
    tolvane::IoResult<std::span<const std::uint8_t>> read(std::size_t n) {
        // At the end this yields a short piece and then empty ones, not an error.
        const std::size_t take = std::min(n, bytes.size());
        const auto piece = bytes.first(take);
        bytes = bytes.subspan(take);
        return piece;
    }
};

void one_shot_evp(benchmark::State& state) {
    const auto& bytes = data();
    for (auto _ : state) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        // Each update takes a full EVP_BUFFER, so DATA_SIZE must be a multiple of it: here 1024
        // updates.
        for (std::size_t at = 0; at < bytes.size(); at += EVP_BUFFER) {
            EVP_DigestUpdate(context, bytes.data() + at, EVP_BUFFER);
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void compute_md5_pieces(benchmark::State& state) {
    const auto& bytes = data();
    for (auto _ : state) {
        // Reading uses up the span, so each iteration needs a new reader; the bytes are not
        // copied.
        MemoryReader reader{bytes};
        auto digest = tolvane::compute_md5(reader, bytes.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(one_shot_evp)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(compute_md5_pieces)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
