// SPDX-License-Identifier: MIT
// Where pack writes an image, behind one type: a replacement of the output file, whose digest
// is read back from the file as it is written, or standard output, whose digest is taken of
// the bytes on their way out (an image written there cannot be read back).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commands/events.hpp"
#include "commands/failure.hpp"
#include "commands/image_head.hpp"
#include "copy/image_source.hpp"
#include "files/replacement_file.hpp"
#include "tolvane/tolvane.hpp"

namespace tolvane {

// The refusal of standard output as the output when it is a terminal and force is not given;
// written: what would go there, "an update image" or "a piece of an update image".
Outcome refuse_terminal_output(const std::string& output, bool force,
                               std::string_view written = "an update image");
// The refusal of standard output that a shell redirect put onto the image being read
// (`>> u.img`, or `< u.img >> u.img` for an input of "-"): what is written there would land
// inside the input.
Outcome refuse_output_onto_input(const std::string& output, const std::string& input);

// How repack and extract begin, before a byte is read: the refusals of their output above,
// then the image at in_path opened and its head judged by rules (see open_image_head).
std::expected<HeadedImage, Failure> open_image_head_for_output(const std::string& in_path,
                                                               const std::string& output,
                                                               bool force, std::string_view written,
                                                               HeadRules rules,
                                                               const std::atomic<bool>* cancel);

class ImageSink {
  public:
    // The first step of every image written: opens output for the head, body_size bytes of
    // loader and OS image and the trailer, and writes the head. output "-": standard output.
    // Otherwise a new file that replaces output only at finish(); the room for the whole image
    // is checked before it is created, and set aside when the size is known. reading: the file
    // the command reads, which output may be (repack onto its own image).
    static std::expected<ImageSink, Failure> open(const std::string& output,
                                                  std::span<const std::uint8_t> head,
                                                  std::uint64_t body_size, SizeKnown known,
                                                  Durability durability, CommandEvents& events,
                                                  const FileIdentity* reading = nullptr);
    ImageSink(ImageSink&&) noexcept;
    ImageSink& operator=(ImageSink&&) noexcept;
    ~ImageSink();

    Outcome write(std::span<const std::uint8_t> bytes);
    // Copies exactly size bytes of the regular file at in_path.
    Outcome copy_from(const std::string& in_path, std::uint64_t size, CommandEvents& events);
    // Copies up to size bytes of source from where it stands, inside the kernel where it can
    // (sharing the file system's extents where both files allow it); fewer only where the
    // source ends, and the count tells. Shared blocks are digested from source's pages, which
    // the new file's are not: source stays open until digest(). The step is the caller's to
    // announce, once however many copies make it up; progress is that step's observer.
    std::expected<std::uint64_t, Failure> copy_from(ImageSource& source, std::uint64_t size,
                                                    PieceObserver* progress,
                                                    const std::string& in_path);
    // The MD5 of everything written so far, as the trailer holds it.
    std::expected<std::string, Failure> digest(CommandEvents& events);
    // The MD5 of head and then of what the new file holds after its own head, up to where the
    // trailer goes: what an image copied as it was must have had as its trailer. Nothing for
    // standard output, and on hosts that cannot read the file beside its writer (Windows).
    std::expected<std::optional<std::string>, Failure> digest_after(
        std::span<const std::uint8_t> head);
    // The last steps of every image written: the digest, the trailer, the image's name (or
    // the end of standard output's copy), then the result and the step that says it is done.
    Outcome finish(CommandEvents& events, PackResult* result);

  private:
    static std::expected<ImageSink, Failure> create(const std::string& output,
                                                    std::uint64_t image_size, SizeKnown known,
                                                    Durability durability,
                                                    const FileIdentity* reading);
    // Writes the trailer and gives the image its name (or ends standard output's copy).
    Outcome write_trailer(const std::string& trailer);

    struct State;
    explicit ImageSink(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tolvane
