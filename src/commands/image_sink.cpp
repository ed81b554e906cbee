// SPDX-License-Identifier: MIT
#include "commands/image_sink.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "commands/command.hpp"
#include "copy/md5.hpp"
#include "copy/read_back.hpp"
#include "copy/shared_extents.hpp"
#include "files/file_identity.hpp"
#include "files/output_checks.hpp"
#include "files/stream_source.hpp"
#include "format/update_head.hpp"

namespace tolvane {
namespace {

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Passes bytes on to standard output and digests them on the way.
class DigestingWriter {
  public:
    DigestingWriter(BufferedWriter& out, Md5& md5) : out_(out), md5_(md5) {}
    IoResult<void> write(std::span<const std::uint8_t> bytes) {
        // A digest failure does not stop the output; it is remembered, and ImageSink::digest
        // reports it once the data is through.
        digest_failed_ |= !md5_.update(bytes);
        return out_.write(bytes);
    }
    bool digest_failed() const { return digest_failed_; }

  private:
    BufferedWriter& out_;
    Md5& md5_;
    bool digest_failed_ = false;
};

}  // namespace

Outcome refuse_terminal_output(const std::string& output, bool force, std::string_view written) {
    if (output == STANDARD_STREAM && !force && standard_output_is_terminal()) {
        return failure("refusing to write " + std::string(written) +
                           " to a terminal: redirect standard output, or give --force",
                       Cause::invalid_argument);
    }
    return {};
}

Outcome refuse_output_onto_input(const std::string& output, const std::string& input) {
    if (output != STANDARD_STREAM) {
        return {};
    }
    if (input == STANDARD_STREAM) {
        // Standard input can be the very file standard output appends to (`< u.img >> u.img`).
        const auto read = stored_file_at(StandardDescriptor::input);
        const auto written = stored_file_at(StandardDescriptor::output);
        if (read && written && *read == *written) {
            return failure("refusing to write -: it is the update image read from standard input",
                           Cause::same_file);
        }
        return {};
    }
    if (standard_output_is(input)) {
        return failure("refusing to write -: it is the update image " + input, Cause::same_file);
    }
    return {};
}

std::expected<HeadedImage, Failure> open_image_head_for_output(const std::string& in_path,
                                                               const std::string& output,
                                                               bool force, std::string_view written,
                                                               HeadRules rules,
                                                               const std::atomic<bool>* cancel) {
    if (auto refused = refuse_terminal_output(output, force, written); !refused) {
        return std::unexpected(refused.error());
    }
    if (auto refused = refuse_output_onto_input(output, in_path); !refused) {
        return std::unexpected(refused.error());
    }
    return open_image_head(in_path, rules, cancel);
}

// Either replacement and read_back are set, or md5 and digesting; writer is set on both routes.
// digesting holds references to its neighbours, so the State lives on the heap, where its address
// survives a move of the ImageSink.
struct ImageSink::State {
    std::string path;
    // A replacement file, with the read-back that follows it...
    std::optional<ReplacementFile> replacement;
    // Declared after replacement, so that it is destroyed first even where a State goes without
    // the destructor of ImageSink, as in a move assignment.
    std::optional<ReadBackDigest> read_back;
    // ...or standard output, with the digest of what went through.
    File standard_output;
    std::optional<Md5> md5;
    std::optional<DigestingWriter> digesting;
    std::optional<BufferedWriter> writer;
    // The bytes before the trailer, which is less than the image_size given to open.
    std::uint64_t image_size = 0;

    std::unexpected<Failure> write_failure(const std::error_code& error) const {
        return failure(cannot_write(path, error));
    }
    std::unexpected<Failure> digest_failure() const {
        return failure("cannot compute the MD5 digest of " + path);
    }
};

ImageSink::ImageSink(std::unique_ptr<State> state) : state_(std::move(state)) {}
ImageSink::ImageSink(ImageSink&&) noexcept = default;
ImageSink& ImageSink::operator=(ImageSink&&) noexcept = default;
ImageSink::~ImageSink() {
    // A sink that was moved from has no State.
    if (state_) {
        // The read-back follows the file; it stops before the file goes.
        state_->read_back.reset();
    }
}

std::expected<ImageSink, Failure> ImageSink::open(const std::string& output,
                                                  std::span<const std::uint8_t> head,
                                                  std::uint64_t body_size, SizeKnown known,
                                                  Durability durability, CommandEvents& events,
                                                  const FileIdentity* reading) {
    auto sink = create(output, HEAD_SIZE + body_size + TRAILER_SIZE, known, durability, reading);
    if (!sink) {
        return sink;
    }
    events.writing_head();
    if (auto written = sink->write(head); !written) {
        return std::unexpected(written.error());
    }
    return sink;
}

std::expected<ImageSink, Failure> ImageSink::create(const std::string& output,
                                                    std::uint64_t image_size, SizeKnown known,
                                                    Durability durability,
                                                    const FileIdentity* reading) {
    auto state = std::make_unique<State>();
    state->path = output;
    state->image_size = image_size - TRAILER_SIZE;
    if (output == STANDARD_STREAM) {
        state->md5 = Md5::create();
        if (!state->md5) {
            return state->digest_failure();
        }
        auto out = open_standard_output();
        if (!out) {
            return state->write_failure(out.error());
        }
        state->standard_output = std::move(*out);
        state->writer.emplace(state->standard_output);
        state->digesting.emplace(*state->writer, *state->md5);
        return ImageSink(std::move(state));
    }
    const PlannedOutput planned[] = {{output, image_size}};
    if (auto room = check_outputs(planned); !room) {
        return failure(refusal_line(output, room.error()));
    }
    auto replacement = ReplacementFile::create(output, AtLink::follow, durability, reading);
    if (!replacement) {
        return failure(cannot_create(output, replacement.error()));
    }
    state->replacement.emplace(std::move(*replacement));
    File& image = state->replacement->file();
    image.reserve(image_size, known);
    // Digests what is written as it is written, on a second thread where there is one.
    state->read_back.emplace(image, state->image_size);
    state->writer.emplace(image);
    return ImageSink(std::move(state));
}

Outcome ImageSink::write(std::span<const std::uint8_t> bytes) {
    State& s = *state_;
    // Bytes may still sit in the writer's buffer after success, so a full disk can show up only in
    // a later call.
    auto written = s.digesting ? s.digesting->write(bytes) : s.writer->write(bytes);
    if (!written) {
        return s.write_failure(written.error());
    }
    return {};
}

Outcome ImageSink::copy_from(const std::string& in_path, std::uint64_t size,
                             CommandEvents& events) {
    State& s = *state_;
    events.writing_file(in_path, size);
    auto file = File::open_read_at_once(in_path);
    if (!file) {
        return failure(cannot_read(in_path, file.error()));
    }
    BufferedReader in(*file);
    if (s.read_back) {
        return copy_exactly(*s.writer, in, size, events, in_path, s.path, &*s.read_back);
    }
    return copy_outcome(copy_pieces(*s.digesting, in, size, events.observer()), size, in_path,
                        s.path);
}

std::expected<std::uint64_t, Failure> ImageSink::copy_from(ImageSource& source, std::uint64_t size,
                                                           PieceObserver* progress,
                                                           const std::string& in_path) {
    State& s = *state_;
    if (!s.read_back) {
        auto copied = copy_pieces(*s.digesting, source, size, progress);
        if (!copied) {
            return stream_failure(copied.error(), in_path, s.path);
        }
        return *copied;
    }
    FollowWrites follow(*s.read_back, progress);
    std::uint64_t done = 0;
    // Each copy's progress counts on from the bytes before it.
    const auto copy = [&](std::uint64_t count) -> std::expected<bool, Failure> {
        ProgressAfter after(follow, done);
        auto copied = source.copy_to(*s.writer, count, &after);
        if (!copied) {
            return stream_failure(copied.error(), in_path, s.path);
        }
        done += *copied;
        return *copied == count;
    };
    // From a file in place, the blocks of the middle are shared rather than written where the
    // file system allows it: the bytes up to the first whole block are copied, the whole
    // blocks shared, the rest copied.
    if (const File* in = source.file_in_place()) {
        File& image = s.replacement->file();
        if (auto flushed = s.writer->flush(); !flushed) {
            return s.write_failure(flushed.error());
        }
        const auto out_at = image.position();
        const std::uint64_t in_at = source.position();
        const std::uint64_t block = extent_block_size(image);
        if (out_at && block > 0 && in_at % block == *out_at % block) {
            const std::uint64_t lead = (block - *out_at % block) % block;
            const std::uint64_t middle = size > lead ? (size - lead) / block * block : 0;
            if (middle > 0) {
                auto whole = copy(lead);
                if (!whole) {
                    return std::unexpected(whole.error());
                }
                if (!*whole) {
                    return done;
                }
                if (auto flushed = s.writer->flush(); !flushed) {
                    return s.write_failure(flushed.error());
                }
                const ChangeStamp before = change_stamp(*in);
                auto shared = share_extents(*in, in_at + lead, image, *out_at + lead, middle);
                if (!shared) {
                    return s.write_failure(shared.error());
                }
                if (*shared) {
                    // Digested from the source's cached pages: the new file's are not cached.
                    s.read_back->shared_from(*in, in_at + lead, *out_at + lead, middle, before);
                    if (auto at = image.seek(*out_at + lead + middle); !at) {
                        return s.write_failure(at.error());
                    }
                    if (auto at = source.seek(in_at + lead + middle); !at) {
                        return failure(cannot_read(in_path, at.error()));
                    }
                    done += middle;
                    follow.advanced(done);
                }
            }
        }
    }
    if (auto rest = copy(size - done); !rest) {
        return std::unexpected(rest.error());
    }
    return done;
}

std::expected<std::string, Failure> ImageSink::digest(CommandEvents& events) {
    State& s = *state_;
    // The read-back can digest only what has reached the file, and on both routes a pending write
    // error comes out before a digest is returned.
    if (auto flushed = s.writer->flush(); !flushed) {
        return s.write_failure(flushed.error());
    }
    if (s.md5) {
        auto digest = s.md5->finish();
        if (s.digesting->digest_failed() || !digest) {
            return s.digest_failure();
        }
        return to_hex(*digest);
    }
    // The file is left positioned at the end of what was digested, where the trailer goes.
    events.digesting(s.path, s.image_size);
    auto digest = s.read_back->finish(events.observer());
    if (!digest) {
        return stream_failure(digest.error(), s.path, s.path);
    }
    // Fewer digested bytes than open was told of means that the pieces written do not fill the
    // image, so no digest is given out.
    if (digest->digested != s.image_size) {
        return failure(short_source_line(s.path, digest->digested, s.image_size));
    }
    return std::move(digest->hex);
}

std::expected<std::optional<std::string>, Failure> ImageSink::digest_after(
    [[maybe_unused]] std::span<const std::uint8_t> head) {
#if defined(_WIN32)
    return std::nullopt;
#else
    State& s = *state_;
    if (!s.replacement) {
        return std::nullopt;
    }
    if (auto flushed = s.writer->flush(); !flushed) {
        return s.write_failure(flushed.error());
    }
    auto md5 = Md5::create();
    if (!md5) {
        return s.digest_failure();
    }
    bool failed = !md5->update(head);
    std::vector<std::uint8_t> buffer(1024 * 1024);
    for (std::uint64_t at = head.size(); at < s.image_size;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), s.image_size - at));
        auto got = s.replacement->file().read_at(at, std::span(buffer).first(want));
        if (!got) {
            return failure(cannot_read(s.path, got.error()));
        }
        if (*got == 0) {
            return failure(short_source_line(s.path, at, s.image_size));
        }
        failed |= !md5->update(std::span(buffer).first(*got));
        at += *got;
    }
    auto digest = md5->finish();
    if (failed || !digest) {
        return s.digest_failure();
    }
    return to_hex(*digest);
#endif
}

Outcome ImageSink::write_trailer(const std::string& trailer) {
    State& s = *state_;
    if (s.replacement) {
        if (auto put = s.replacement->file().write_all(bytes_of(trailer)); !put) {
            return s.write_failure(put.error());
        }
        if (auto committed = s.replacement->commit(); !committed) {
            return failure(commit_failure_line(std::span(&s.path, 1), committed.error()));
        }
        return {};
    }
    if (auto put = s.writer->write(bytes_of(trailer)); !put) {
        return s.write_failure(put.error());
    }
    if (auto flushed = s.writer->flush(); !flushed) {
        return s.write_failure(flushed.error());
    }
    if (auto closed = s.standard_output.close(); !closed) {
        return s.write_failure(closed.error());
    }
    return {};
}

Outcome ImageSink::finish(CommandEvents& events, PackResult* result) {
    auto trailer = digest(events);
    if (!trailer) {
        return std::unexpected(trailer.error());
    }
    if (auto going_on = unless_cancelled(events); !going_on) {
        return going_on;
    }
    if (auto written = write_trailer(*trailer); !written) {
        return written;
    }
    const State& s = *state_;
    if (result != nullptr) {
        *result = {s.path, s.image_size + TRAILER_SIZE, *trailer};
    }
    events.ok(s.path);
    return {};
}

}  // namespace tolvane
