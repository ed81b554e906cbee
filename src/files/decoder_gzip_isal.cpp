// SPDX-License-Identifier: MIT
// gzip by ISA-L's inflate, loaded with dlopen when the first gzip image is read (Debian ships
// no static libisal, and a static program must still link).
#include <dlfcn.h>
#include <isa-l/igzip_lib.h>

#include "files/decoder_gzip.hpp"
#include "files/decoders.hpp"

namespace tolvane {
namespace {

struct IsalInflate {
    void (*init)(inflate_state*) = nullptr;
    int (*inflate)(inflate_state*) = nullptr;
};

const IsalInflate* isal_inflate_functions() {
    static const IsalInflate functions = [] {
        IsalInflate found;
        void* library = ::dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr) {
            found.init =
                reinterpret_cast<void (*)(inflate_state*)>(::dlsym(library, "isal_inflate_init"));
            found.inflate =
                reinterpret_cast<int (*)(inflate_state*)>(::dlsym(library, "isal_inflate"));
        }
        return found.init != nullptr && found.inflate != nullptr ? found : IsalInflate{};
    }();
    return functions.inflate != nullptr ? &functions : nullptr;
}

// gzip members read as the zlib decoder reads them: members one after another, and anything
// else behind a member refused. It checks each member's CRC-32 and length as zlib does.
class IsalGzipDecoder final : public Decoder {
  public:
    explicit IsalGzipDecoder(const IsalInflate& isal) : isal_(isal) { start_member(); }

    IoResult<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                bool input_ended) override {
        DecodeStep step;
        while (step.produced < output.size() && (step.consumed < input.size() || !between_)) {
            const bool at_boundary = between_;
            const auto rest = input.subspan(step.consumed);
            if (at_boundary && members_ > 0) {
                const BehindMember behind = behind_member(rest, input_ended);
                if (behind == BehindMember::other_data) {
                    return std::unexpected(
                        decode_error(Compression::gzip, DecodeFault::trailing_data));
                }
                if (behind == BehindMember::wait) {
                    break;
                }
            }
            if (at_boundary) {
                // zlib refuses a header with flags that no version of gzip defines, where ISA-L
                // reads on: judged here, before the header goes in.
                if (rest.size() < 4 && !input_ended) {
                    break;
                }
                if (rest.size() >= 4 && (rest[3] & 0xE0) != 0) {
                    return std::unexpected(
                        decode_error(Compression::gzip, members_ > 0 ? DecodeFault::trailing_data
                                                                     : DecodeFault::corrupt));
                }
            }
            const auto [result, moved] =
                inflate_rest(state_, input, output, step,
                             [this](inflate_state& state) { return isal_.inflate(&state); });
            if (moved) {
                between_ = false;
            }
            if (result != ISAL_DECOMP_OK) {
                // A header that is no gzip member's, behind a complete member, is other data.
                const bool wrapper =
                    result == ISAL_INVALID_WRAPPER || result == ISAL_UNSUPPORTED_METHOD;
                return std::unexpected(
                    decode_error(Compression::gzip, wrapper && members_ > 0 && at_boundary
                                                        ? DecodeFault::trailing_data
                                                        : DecodeFault::corrupt));
            }
            if (state_.block_state == ISAL_BLOCK_FINISH) {
                // One member ends; another may follow, as gzip writes for concatenated files.
                members_ += 1;
                between_ = true;
                start_member();
                continue;
            }
            if (!moved) {
                break;  // no progress without more input
            }
        }
        return step;
    }

    bool complete() const override { return members_ > 0 && between_; }

    DecoderMemory memory_need(std::span<const std::uint8_t>) const override {
        return {ISAL_GZIP_MEMORY, ISAL_GZIP_MEMORY};
    }

  private:
    // The inflate state, its Huffman tables and its 64 KiB of history, held in the decoder.
    static constexpr std::uint64_t ISAL_GZIP_MEMORY = sizeof(inflate_state) + 4096;

    void start_member() {
        isal_.init(&state_);
        state_.crc_flag = ISAL_GZIP;  // the header parsed, the CRC-32 and length checked
    }

    const IsalInflate& isal_;
    inflate_state state_{};
    bool between_ = true;  // at the start of the input or just after a member
    unsigned long long members_ = 0;
};

}  // namespace

bool isal_gzip_loads() {
    return isal_inflate_functions() != nullptr;
}

std::unique_ptr<Decoder> make_isal_gzip_decoder() {
    return new_decoder<IsalGzipDecoder>(*isal_inflate_functions());
}

}  // namespace tolvane
