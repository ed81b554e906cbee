// SPDX-License-Identifier: MIT
// Outputs that replace their target only when complete: a new file is written beside the
// target and takes its name on commit; it is removed when dropped uncommitted and when the
// process is interrupted (SIGINT, SIGTERM and SIGHUP; on Windows the console's Ctrl-C,
// Ctrl-Break and close; interrupt_cleanup.hpp). Each host has its halves: creating one in
// replacement_file_posix.cpp and replacement_file_windows.cpp, committing in
// replacement_commit_posix.cpp and replacement_commit_windows.cpp.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "files/file.hpp"
#include "files/file_identity.hpp"

namespace tolvane {

// Which file of a set could not take its name, and why. With in_place, every file has taken
// its name and only the flush of their directory to the device failed: the old files are gone.
struct CommitFailure {
    std::size_t index = 0;
    std::error_code error;
    bool in_place = false;
};

// How a symbolic link standing at the target is treated.
enum class AtLink {
    // The file the link leads to is replaced: an output the user named.
    follow,
    // The link itself is replaced and what it points to is left alone: a name the tool
    // chose, where a link can only have been planted.
    replace,
};

// How far a commit goes to get the new file onto the device.
enum class Durability {
    // As far as a plain rename over the old file: when it replaces a file, the new file's
    // data is on its way to the device before it takes the name, so that after a crash the
    // name holds the old file or the complete new one on file systems that order data before
    // names (ext4, xfs, btrfs).
    rename,
    // The file and then its directory are flushed to the device before the commit returns.
    synced,
};

// A new file that takes the place of target when committed. It is written under a hidden
// temporary name beside target (or beside the file a symbolic link at target points to),
// gets the permission bits the existing file has, or those of a plain create, and is removed
// if it is dropped uncommitted or the process is interrupted (once install_interrupt_cleanup
// ran). reading is a file this run holds open to read, which target may be (repack onto its
// own image): on Windows the run's own handle then does not count as another program's.
class ReplacementFile {
  public:
    static IoResult<ReplacementFile> create(const std::string& target,
                                            AtLink at_link = AtLink::follow,
                                            Durability durability = Durability::rename,
                                            const FileIdentity* reading = nullptr);
    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ReplacementFile(const ReplacementFile&) = delete;
    ~ReplacementFile();

    File& file() { return file_; }
    // Closes the file and gives it the target's name.
    std::expected<void, CommitFailure> commit();

  private:
    friend std::expected<void, CommitFailure> commit_together(
        std::span<ReplacementFile* const> files);
    friend class DirectoriesLocked;
    ReplacementFile(File file, std::string temporary, std::string destination);
    // The steps of a commit: send the data on its way to the device, take the destination's
    // name, give it back, and drop the old file.
    IoResult<void> flush_data();
#if !defined(_WIN32)
    // Before the first file of a set takes its name: the temporary locked from a second
    // descriptor and closed, the file that stands at the name locked and marked.
    IoResult<void> prepare();
#endif
    IoResult<void> take_place();
    void put_back();
    void settle();
    File file_;
    std::string temporary_;
    std::string destination_;
    bool done_ = false;
    // The file that stood at the destination is kept under the temporary name until every
    // file of a commit is in place, so that a failed commit can put it back.
    bool displaced_ = false;
    // The destination's name was free and the new file took it: putting back removes it.
    bool took_free_name_ = false;
    AtLink at_link_ = AtLink::follow;
    Durability durability_ = Durability::rename;
    bool replaces_file_ = false;  // a file stood at the destination when this was created
#if !defined(_WIN32)
    // The destination's directory, opened once, and the names in it: every step after the
    // open works relative to it.
    File directory_;
    std::string name_;
    // During the commit: the new file's lock, held from a second descriptor until the file
    // has its name (the file itself is closed before, so that its close reports), and a read
    // lock on the old file while it stands under the temporary name. Other runs' sweeps leave
    // locked files alone.
    File lock_;
    File displaced_lock_;
    // The old file was renamed to the temporary name before the new one took its name (a
    // file system whose rename does not replace): putting back renames it back.
    bool moved_aside_ = false;
    IoResult<void> take_place_beside_old();
#else
    // The destination's full path, found before anything is written: the renames through a
    // handle need it, and a drive-relative name is resolved once.
    std::wstring full_destination_;
    // The file that stood at the destination, open for delete from the moment it is moved
    // aside until it is deleted or put back: renamed and deleted through this handle, so that
    // a link there is moved itself and never what it leads to.
    File displaced_file_;
    // Under Wine a symbolic link opens as the file it leads to: the link is then replaced in
    // one rename and cannot be put back.
    bool replaced_link_ = false;
    // Gives the displaced file the disposition to be deleted when its handle closes, or takes
    // it away; fails when the file cannot be deleted (it was made read-only meanwhile).
    IoResult<void> delete_displaced_on_close(bool delete_on_close);
#endif
};

// Gives each file its target's name, or none of them: when one cannot take its place, the
// files that already had theirs are put back as they were.
std::expected<void, CommitFailure> commit_together(std::span<ReplacementFile* const> files);

// What ends the directory part of a Windows path: either slash, and the colon of a drive, so
// that "C:u.img" (u.img in the current directory of drive C:) has the directory part "C:".
inline constexpr std::string_view WINDOWS_DIRECTORY_ENDS = "/\\:";

// Finds out, before anything is written, what create would refuse on this host that can be
// known ahead: a directory, or a device, pipe or socket, at the path; on Windows also a device
// name, a read-only file, or one another program holds open so that it cannot be replaced.
IoResult<void> check_replaceable(const std::string& target);

// The hidden name a replacement is written under, beside destination: ".NAME.tolvane-PID-N.tmp",
// with NAME shortened (never inside a UTF-8 character) so that the whole name stays within
// longest_name bytes, the file system's NAME_MAX. The directory part of destination ends at the
// last of separators.
std::string temporary_name_for(const std::string& destination, std::string_view separators,
                               unsigned long process_id, unsigned attempt,
                               std::size_t longest_name = 255);

// The extended attribute each temporary carries while it is one, where the file system keeps
// them: a file is taken for a temporary that a killed run left only with it (or, on a file
// system without extended attributes, FAT and exFAT, by its name).
inline constexpr char TEMPORARY_MARK[] = "user.tolvane.temporary";
inline constexpr char TEMPORARY_MARK_VALUE[] = "1";

// Whether name has the form temporary_name_for gives names: ".NAME.tolvane-PID-N.tmp".
bool is_temporary_name(std::string_view name);

// Whether Windows takes path for a device rather than a file: its last part is CON, PRN, AUX,
// NUL, COM1 to COM9 or LPT1 to LPT9 (also with superscript 1 to 3), CONIN$ or CONOUT$, in any
// case, with or without an extension and trailing dots or spaces. Paths under \\?\ are taken
// literally and name files.
bool is_windows_device_name(std::string_view path);

// Why a target is not replaced, as the reason in its failure line.
enum class Refusal {
    not_a_regular_file = 1,
    device_name,  // NUL, CON, aux.img: Windows opens the device, not a file
    in_use,       // another program holds it open and does not let it be replaced
    read_only,
    deleted,  // a link under /proc to a file that was deleted
};
std::error_code refusal(Refusal reason);

// The reason for refusing to replace something that is not a regular file.
std::error_code not_a_regular_file();

}  // namespace tolvane
