// The platform-neutral part of the file layer: path queries through std::filesystem and the
// buffered piece readers and writers.
#include <algorithm>
#include <utility>

#include "tool/file_io.hpp"

namespace tolvane {

std::filesystem::path to_fs_path(const std::string& path) {
    // The bytes are UTF-8 on every host; on Windows the path type converts them to UTF-16.
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// The error is dropped, so a path that cannot be looked up counts as absent.
bool path_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(to_fs_path(path), error);
}

bool is_directory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(to_fs_path(path), error);
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(to_fs_path(a), to_fs_path(b), error) && !error;
}

std::string describe(const std::error_code& error) {
    return error.message();
}

std::string temporary_name_for(const std::string& destination, std::string_view separators,
                               unsigned long process_id, unsigned attempt) {
    const std::size_t slash = destination.find_last_of(separators);
    // The directory part keeps its separator: "out/boot.img" with process 42 and attempt 0 becomes
    // "out/.boot.img.tolvane-42-0.tmp". Staying in the same directory lets the last step be a
    // plain rename.
    const std::string directory =
        slash == std::string::npos ? "" : destination.substr(0, slash + 1);
    const std::string base =
        slash == std::string::npos ? destination : destination.substr(slash + 1);
    return directory + "." + base + ".tolvane-" + std::to_string(process_id) + "-" +
           std::to_string(attempt) + ".tmp";
}

std::error_code not_a_regular_file() {
    struct Category final : std::error_category {
        const char* name() const noexcept override { return "tolvane"; }
        std::string message(int) const override { return "not a regular file"; }
    };
    // An error_code holds only a pointer to its category, so the category must outlive the codes
    // made here. The value 1 matters too: a code of 0 would test as success.
    static const Category category;
    return {1, category};
}

BufferedReader::BufferedReader(File& file) : file_(file), buffer_(CAPACITY) {}

// The piece points into buffer_, so use it before the next read: a refill moves and overwrites
// those bytes.
IoResult<std::span<const std::uint8_t>> BufferedReader::read(std::size_t n) {
    n = std::min(n, CAPACITY);
    // With 10 bytes left and n = 16, the 10 move to the front and the file is asked for CAPACITY -
    // 10 more.
    if (end_ - begin_ < n && !at_end_) {
        // Keep the piece contiguous: move the few bytes left to the front, then refill.
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
        auto got = file_.read(std::span(buffer_).subspan(end_));
        if (!got) {
            return std::unexpected(got.error());
        }
        // File::read falls short only at the end of the file, so an unfilled buffer means nothing
        // is left, and later calls need not ask again.
        if (end_ + *got < buffer_.size()) {
            at_end_ = true;
        }
        end_ += *got;
    }
    const std::size_t take = std::min(n, end_ - begin_);
    const std::span<const std::uint8_t> piece(buffer_.data() + begin_, take);
    begin_ += take;
    return piece;
}

IoResult<void> BufferedReader::seek(std::uint64_t offset) {
    begin_ = end_ = 0;
    // Without this, a seek back from the end would leave read returning empty pieces.
    at_end_ = false;
    auto at = file_.seek(offset);
    if (!at) {
        return std::unexpected(at.error());
    }
    return {};
}

IoResult<void> BufferedReader::sync_file_position() {
    auto at = file_.position();
    if (!at) {
        return std::unexpected(at.error());
    }
    // The file is ahead of the reader by the unread bytes: at 262144 with 1000 unread, the reader
    // stands at 261144.
    return seek(*at - (end_ - begin_));
}

BufferedWriter::BufferedWriter(File& file) : file_(file) {
    buffer_.reserve(CAPACITY);
}

IoResult<void> BufferedWriter::write(std::span<const std::uint8_t> bytes) {
    // Older bytes go out first, which keeps the file in order. A large piece then bypasses the
    // buffer, so the buffer does not outgrow its reserved size.
    if (buffer_.size() + bytes.size() > CAPACITY) {
        if (auto flushed = flush(); !flushed) {
            return flushed;
        }
        if (bytes.size() >= CAPACITY) {
            return file_.write_all(bytes);
        }
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

// Callers must flush after their last write, as no destructor does it for them.
IoResult<void> BufferedWriter::flush() {
    if (buffer_.empty()) {
        return {};
    }
    auto written = file_.write_all(buffer_);
    // Cleared even when the write failed, so those bytes are not sent again by a later flush.
    buffer_.clear();
    return written;
}

ReplacementFile::ReplacementFile(File file, std::string temporary, std::string destination)
    : file_(std::move(file)),
      temporary_(std::move(temporary)),
      destination_(std::move(destination)) {}

// The source is marked done, so its destructor leaves alone the temporary that this object now
// owns.
ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : file_(std::move(other.file_)),
      temporary_(std::move(other.temporary_)),
      destination_(std::move(other.destination_)),
      done_(std::exchange(other.done_, true)) {}

}  // namespace tolvane
