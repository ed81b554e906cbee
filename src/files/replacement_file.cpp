// SPDX-License-Identifier: MIT
// The host-neutral half of replacement files: the temporary name and the refusal reason.
#include "files/replacement_file.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tolvane {

// Builds and recognises the hidden names replacements are written under, tests Windows paths for
// device names, turns refusal reasons into error codes, and moves and commits ReplacementFile
// objects. The builder and the recogniser must agree on one form: the POSIX sweep for leftovers
// picks its candidates with is_temporary_name, so a changed suffix here needs the same change
// there. A single file is committed as a set of one, through commit_together.
std::string temporary_name_for(const std::string& destination, std::string_view separators,
                               unsigned long process_id, unsigned attempt,
                               std::size_t longest_name) {
    const std::size_t slash = destination.find_last_of(separators);
    const std::string directory =
        slash == std::string::npos ? "" : destination.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? destination : destination.substr(slash + 1);
    const std::string suffix =
        ".tolvane-" + std::to_string(process_id) + "-" + std::to_string(attempt) + ".tmp";
    // The 1 is the leading dot. With longest_name 255, process 1234 and attempt 0 the suffix takes
    // 19 bytes, which leaves 235. The comparison keeps the unsigned subtraction from wrapping when
    // the limit is too small for the suffix.
    const std::size_t room =
        longest_name > suffix.size() + 1 ? longest_name - suffix.size() - 1 : 0;
    if (base.size() > room) {
        // base[cut] is the first byte to be dropped, and exists because base is longer than room.
        // With room 4 and "abc\xC3\xA9", byte 4 continues a character, so cut falls to 3 and "abc"
        // is left.
        std::size_t cut = room;
        // Back off to the start of a UTF-8 character: 10xxxxxx bytes continue one.
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        base.resize(cut);
    }
    return directory + "." + base + suffix;
}

bool is_temporary_name(std::string_view name) {
    // Both lambdas strip what they match from the end of name, so each call sees what the one
    // before left.
    const auto take_number = [&name] {
        std::size_t digits = 0;
        while (digits < name.size() && name[name.size() - 1 - digits] >= '0' &&
               name[name.size() - 1 - digits] <= '9') {
            ++digits;
        }
        name.remove_suffix(digits);
        return digits > 0;
    };
    const auto take = [&name](std::string_view end) {
        const bool found = name.ends_with(end);
        if (found) {
            name.remove_suffix(end.size());
        }
        return found;
    };
    // Read from the end, since NAME may itself hold dots, dashes and digits:
    // ".u.img.tolvane-12-0.tmp" is stripped to ".u.img". The first mismatch ends the chain.
    return take(".tmp") && take_number() && take("-") && take_number() && take(".tolvane-") &&
           name.starts_with('.');
}

bool is_windows_device_name(std::string_view path) {
    if (path.starts_with("\\\\?\\")) {
        return false;
    }
    std::size_t start = path.find_last_of("/\\");
    if (start != std::string_view::npos) {
        ++start;
    } else {
        // Without a slash a drive prefix still has to go: "C:nul" is tested as "nul".
        start = path.size() >= 2 && path[1] == ':' ? 2 : 0;
    }
    std::string_view stem = path.substr(start);
    // Cuts at the first dot, not the last, so "aux.tar.gz" gives "aux".
    stem = stem.substr(0, stem.find_first_of(".:"));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    std::string name;
    for (char c : stem) {
        name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    static constexpr std::string_view DEVICES[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::ranges::find(DEVICES, name) != std::end(DEVICES)) {
        return true;
    }
    if (!name.starts_with("COM") && !name.starts_with("LPT")) {
        return false;
    }
    // Exactly one character may follow: "COM" alone, "COM0" and "COM10" are not devices.
    const std::string_view number = std::string_view(name).substr(3);
    // Superscript 1, 2 and 3 in UTF-8, two bytes each, so the single-digit test cannot match them.
    static constexpr std::string_view SUPERSCRIPTS[] = {"\xc2\xb9", "\xc2\xb2", "\xc2\xb3"};
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') ||
           std::ranges::find(SUPERSCRIPTS, number) != std::end(SUPERSCRIPTS);
}

std::error_code refusal(Refusal reason) {
    struct Category final : std::error_category {
        const char* name() const noexcept override { return "tolvane"; }
        std::string message(int code) const override {
            switch (static_cast<Refusal>(code)) {
                case Refusal::not_a_regular_file:
                    return "not a regular file";
                case Refusal::device_name:
                    return "a device name";
                case Refusal::in_use:
                    return "in use by another program";
                case Refusal::read_only:
                    return "read-only";
                case Refusal::deleted:
                    return "the file it leads to was deleted";
            }
            return "refused";
        }
    };
    // An error_code keeps a pointer to its category and compares categories by address, so there
    // must be one instance that outlives the codes.
    static const Category category;
    return {static_cast<int>(reason), category};
}

std::error_code not_a_regular_file() {
    return refusal(Refusal::not_a_regular_file);
}

ReplacementFile::ReplacementFile(File file, std::string temporary, std::string destination)
    : file_(std::move(file)),
      temporary_(std::move(temporary)),
      destination_(std::move(destination)) {}

// The source is left with done_ set, so its destructor does not remove the temporary that now
// belongs to the new object.
ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : file_(std::move(other.file_)),
      temporary_(std::move(other.temporary_)),
      destination_(std::move(other.destination_)),
      done_(std::exchange(other.done_, true)),
      displaced_(std::exchange(other.displaced_, false)),
      took_free_name_(other.took_free_name_),
      at_link_(other.at_link_),
      durability_(other.durability_),
      replaces_file_(other.replaces_file_)
#if !defined(_WIN32)
      ,
      directory_(std::move(other.directory_)),
      name_(std::move(other.name_)),
      lock_(std::move(other.lock_)),
      displaced_lock_(std::move(other.displaced_lock_)),
      moved_aside_(std::exchange(other.moved_aside_, false))
#else
      ,
      full_destination_(std::move(other.full_destination_)),
      displaced_file_(std::move(other.displaced_file_)),
      replaced_link_(other.replaced_link_)
#endif
{
}

std::expected<void, CommitFailure> ReplacementFile::commit() {
    ReplacementFile* const self[] = {this};
    return commit_together(self);
}

}  // namespace tolvane
