// Files as move-only handles that close on every path, buffered piece readers and writers
// over them, and replacement files: a temporary beside the target, renamed onto it only
// when complete and removed on failure or on SIGINT/SIGTERM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvane {

template <class T>
using IoResult = std::expected<T, std::error_code>;

// Paths are handed to the file system exactly as typed (UTF-8 on Windows).
std::filesystem::path to_fs_path(const std::string& path);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// True when both paths exist and name the same file, however they are spelled.
bool same_file(const std::string& a, const std::string& b);

#if defined(_WIN32)
using NativeHandle = void*;  // a Win32 HANDLE
#else
using NativeHandle = int;  // a file descriptor
#endif

class File {
  public:
    static IoResult<File> open_read(const std::string& path);
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Up to buffer.size() bytes; fewer only at the end of the file, 0 there.
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer);
    IoResult<void> write_all(std::span<const std::uint8_t> bytes);
    IoResult<std::uint64_t> seek(std::uint64_t offset);
    IoResult<std::uint64_t> position();
    IoResult<std::uint64_t> size() const;
    IoResult<bool> is_regular() const;
    // Closes and reports what the close reported; the destructor closes silently.
    IoResult<void> close();

    NativeHandle native() const { return handle_; }

  private:
    friend class ReplacementFile;
    explicit File(NativeHandle handle) : handle_(handle) {}
#if defined(_WIN32)
    NativeHandle handle_ = nullptr;
#else
    NativeHandle handle_ = -1;
#endif
};

// Reads pieces out of a large buffer, so that each piece costs no system call.
class BufferedReader {
  public:
    static constexpr std::size_t CAPACITY = 256 * 1024;
    explicit BufferedReader(File& file);

    // Up to n bytes (n <= CAPACITY), contiguous; fewer only at the end of the file.
    IoResult<std::span<const std::uint8_t>> read(std::size_t n);
    // Moves to an offset from the start; what was buffered is dropped.
    IoResult<void> seek(std::uint64_t offset);
    // Puts the file at the position the reader has reached, dropping the buffer, so the
    // file can be read directly.
    IoResult<void> sync_file_position();
    File& file() { return file_; }

  private:
    File& file_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
};

class BufferedWriter {
  public:
    static constexpr std::size_t CAPACITY = 256 * 1024;
    explicit BufferedWriter(File& file);

    IoResult<void> write(std::span<const std::uint8_t> bytes);
    IoResult<void> flush();
    File& file() { return file_; }

  private:
    File& file_;
    std::vector<std::uint8_t> buffer_;
};

// A new file that takes the place of target when committed. It is written under a hidden
// temporary name beside target (beside the file a symbolic link at target points to), gets
// the permission bits the existing file has, or those of a plain create, and is removed if
// it is dropped uncommitted or the process is interrupted.
class ReplacementFile {
  public:
    static IoResult<ReplacementFile> create(const std::string& target);
    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ReplacementFile(const ReplacementFile&) = delete;
    ~ReplacementFile();

    File& file() { return file_; }
    // Closes the file and renames it onto the target.
    IoResult<void> commit();

  private:
    ReplacementFile(File file, std::string temporary, std::string destination);
    File file_;
    std::string temporary_;
    std::string destination_;
    bool done_ = false;
};

// A readable reason for a failed step ("No space left on device").
std::string describe(const std::error_code& error);

// The hidden name a replacement is written under, beside destination: ".NAME.tolvane-PID-N.tmp".
std::string temporary_name_for(const std::string& destination, std::string_view separators,
                               unsigned long process_id, unsigned attempt);

// The reason for refusing to replace something that is not a regular file.
std::error_code not_a_regular_file();

}  // namespace tolvane
