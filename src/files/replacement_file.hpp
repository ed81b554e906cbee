// Outputs that replace their target only when complete: a new file is written under a hidden
// temporary name beside the target and renamed onto it on commit; it is removed when dropped
// uncommitted and when the process is interrupted (SIGINT, SIGTERM and SIGHUP; on Windows the
// console's Ctrl-C, Ctrl-Break and close). Each host has its half: replacement_file_posix.cpp,
// replacement_file_windows.cpp.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "files/file.hpp"

namespace tolvane {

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

// The hidden name a replacement is written under, beside destination: ".NAME.tolvane-PID-N.tmp".
std::string temporary_name_for(const std::string& destination, std::string_view separators,
                               unsigned long process_id, unsigned attempt);

// The reason for refusing to replace something that is not a regular file.
std::error_code not_a_regular_file();

}  // namespace tolvane
