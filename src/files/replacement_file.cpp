// The host-neutral half of replacement files: the temporary name and the refusal reason.
#include "files/replacement_file.hpp"

#include <utility>

namespace tolvane {

std::string temporary_name_for(const std::string& destination, std::string_view separators,
                               unsigned long process_id, unsigned attempt,
                               std::size_t longest_name) {
    const std::size_t slash = destination.find_last_of(separators);
    const std::string directory =
        slash == std::string::npos ? "" : destination.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? destination : destination.substr(slash + 1);
    const std::string suffix =
        ".tolvane-" + std::to_string(process_id) + "-" + std::to_string(attempt) + ".tmp";
    const std::size_t room =
        longest_name > suffix.size() + 1 ? longest_name - suffix.size() - 1 : 0;
    if (base.size() > room) {
        std::size_t cut = room;
        // Back off to the start of a UTF-8 character: 10xxxxxx bytes continue one.
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        base.resize(cut);
    }
    return directory + "." + base + suffix;
}

std::error_code not_a_regular_file() {
    struct Category final : std::error_category {
        const char* name() const noexcept override { return "tolvane"; }
        std::string message(int) const override { return "not a regular file"; }
    };
    static const Category category;
    return {1, category};
}

ReplacementFile::ReplacementFile(File file, std::string temporary, std::string destination)
    : file_(std::move(file)),
      temporary_(std::move(temporary)),
      destination_(std::move(destination)) {}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : file_(std::move(other.file_)),
      temporary_(std::move(other.temporary_)),
      destination_(std::move(other.destination_)),
      done_(std::exchange(other.done_, true)),
      displaced_(std::exchange(other.displaced_, false)),
      took_free_name_(other.took_free_name_),
      at_link_(other.at_link_),
      durability_(other.durability_),
      replaces_file_(other.replaces_file_) {}

IoResult<void> ReplacementFile::commit() {
    ReplacementFile* const self[] = {this};
    if (auto committed = commit_together(self); !committed) {
        return std::unexpected(committed.error().error);
    }
    return {};
}

}  // namespace tolvane
