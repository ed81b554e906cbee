// SPDX-License-Identifier: MIT
// The MD5 of a file as it is being written, read back from the file itself.
//
// Overlapped, a second thread follows the writer a short way behind and digests, from the page
// cache, what was just written: the copy and the digest run side by side, and the bytes are
// read back while they are still cached, however large the file. The writer waits whenever it
// is more than READ_BACK_LAG ahead. Serial, the file is read back from its start once the
// writer is done. Either way the digest is of the bytes in the file, in pieces of PAGE_SIZE.
// Runs the file shares with a source (share_extents) are not in the file's page cache: the
// reader that follows takes them from the source's instead, which holds the same blocks, and
// makes sure at the end that the source still does.
// Each host has its half: read_back_posix.cpp (both kinds), read_back_windows.cpp (serial).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "copy/shared_extents.hpp"
#include "copy/stream_copy.hpp"
#include "files/file.hpp"

namespace tolvane {

inline constexpr std::uint64_t READ_BACK_LAG = 4 * 1024 * 1024;

class ReadBackDigest {
  public:
    enum class Mode { overlapped, serial };

    // Follows file, which the writer fills from offset 0 with count bytes. Runs serial when
    // asked, on Windows, and when the second thread cannot be started. Overlapped pays on a
    // single processor too: the two take turns, and the bytes are still read from the cache.
    ReadBackDigest(File& file, std::uint64_t count, Mode mode = Mode::overlapped);
    // A reader still at work is stopped and waited for.
    ~ReadBackDigest();
    ReadBackDigest(const ReadBackDigest&) = delete;
    ReadBackDigest& operator=(const ReadBackDigest&) = delete;

    Mode mode() const;

    // The writer has put more bytes into the file, up to the file's position. Waits while the
    // reader is more than READ_BACK_LAG behind.
    void advanced();

    // Bytes [offset, offset + length) of the file were made source's bytes from source_offset
    // by sharing the blocks (share_extents). Told before the writer advances past offset, in
    // the order of the file; source stays open until finish(). A reader that follows digests
    // them from source, and finish() reads the file back from its start unless source still
    // holds the very blocks the file does (holds_shared_blocks) once they are digested.
    // before is the source's stamp taken before the blocks were shared: the shortcut counts
    // only when the source has not changed since (a source changed and then given its old
    // blocks back by a clone looks the same to FIEMAP, while its pages were read between).
    void shared_from(const File& source, std::uint64_t source_offset, std::uint64_t offset,
                     std::uint64_t length, const ChangeStamp& before);

    // The writer is done. The digest of the file's first count bytes (digested is less when
    // the file holds fewer), with the file positioned at count. Called once; observer sees
    // each piece of a serial read-back, and the whole count at once of one that followed.
    StreamResult<DigestResult> finish(PieceObserver* observer = nullptr);

    struct Shared;
    struct SharedRun {
        const File* source;
        std::uint64_t source_offset;
        std::uint64_t offset;
        std::uint64_t length;
        ChangeStamp before;
    };

  private:
    StreamResult<DigestResult> join_reader();
    StreamResult<DigestResult> read_from_start(PieceObserver* observer);
    bool shared_runs_still_held() const;

    File& file_;
    std::uint64_t count_;
    std::vector<SharedRun> shared_runs_;  // the reader that follows looks in under its lock
    std::unique_ptr<Shared> shared_;      // empty when serial
};

// Tells the read-back about each step of a copy into its file, at most once every 256 KiB,
// and passes each step on to next.
class FollowWrites final : public PieceObserver {
  public:
    FollowWrites(ReadBackDigest& read_back, PieceObserver* next)
        : read_back_(read_back), next_(next) {}
    void advanced(std::uint64_t done) override;
    bool cancelled() const override { return next_ != nullptr && next_->cancelled(); }

  private:
    ReadBackDigest& read_back_;
    PieceObserver* next_;
    std::uint64_t told_ = 0;
};

}  // namespace tolvane
