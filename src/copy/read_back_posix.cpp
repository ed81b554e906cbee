// SPDX-License-Identifier: MIT
// The read-back digest on POSIX hosts: overlapped, by a reader thread that follows the writer.
#include <linux/magic.h>
#include <signal.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "copy/read_back.hpp"
#include "jobs/threads.hpp"

namespace tolvane {

// What the writer and the reader thread share. The writer publishes how far the file is
// written and the reader how far it has read back; each side sleeps on a counter that the
// other bumps when there is news for it.
struct ReadBackDigest::Shared {
    enum class Writer : int { writing, finished, abandoned };

    Shared(File& file, std::uint64_t count, const std::vector<SharedRun>& shared_runs)
        : file(file), count(count), shared_runs(shared_runs) {}

    File& file;
    const std::uint64_t count;
    // Grown by the writer ahead of what it publishes as written.
    std::mutex shared_runs_lock;
    const std::vector<SharedRun>& shared_runs;
    std::atomic<std::uint64_t> written{0};
    std::atomic<Writer> writer{Writer::writing};
    std::atomic<std::uint32_t> news_for_reader{0};

    std::atomic<std::uint64_t> read_back{0};
    std::atomic<std::uint64_t> writer_resumes_at{0};
    std::atomic<bool> reader_done{false};
    std::atomic<std::uint32_t> news_for_writer{0};

    std::optional<StreamResult<DigestResult>> result;  // set by the reader before it ends
    std::optional<Thread> reader;                      // joined when reset

    void tell_reader() {
        news_for_reader.fetch_add(1);
        news_for_reader.notify_one();
    }
    void tell_writer() {
        news_for_writer.fetch_add(1);
        news_for_writer.notify_one();
    }
};

namespace {

// The bytes of the file as far as the writer has published them, in pieces for compute_md5.
class FollowingReader {
  public:
    explicit FollowingReader(ReadBackDigest::Shared& shared)
        : shared_(shared), buffer_(BufferedReader::CAPACITY) {}

    IoResult<std::span<const std::uint8_t>> read(std::size_t n) {
        const auto buffer = buffer_.bytes();
        n = std::min(n, buffer.size());
        while (end_ - begin_ < n && !at_end_) {
            std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(begin_),
                      buffer.begin() + static_cast<std::ptrdiff_t>(end_), buffer.begin());
            end_ -= begin_;
            begin_ = 0;
            auto ready = wait_for_bytes_past(offset_);
            if (!ready) {
                return std::unexpected(ready.error());
            }
            if (*ready <= offset_) {
                at_end_ = true;
                break;
            }
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer.size() - end_, *ready - offset_));
            auto got = read_at(offset_, buffer.subspan(end_, want));
            if (!got) {
                return std::unexpected(got.error());
            }
            if (*got == 0) {
                at_end_ = true;  // the file is shorter than the writer said
                break;
            }
            end_ += *got;
            offset_ += *got;
            shared_.read_back.store(offset_);
            if (offset_ >= shared_.writer_resumes_at.load()) {
                shared_.tell_writer();
            }
        }
        const std::size_t take = std::min(n, end_ - begin_);
        const std::span<const std::uint8_t> piece(buffer.data() + begin_, take);
        begin_ += take;
        return piece;
    }

  private:
    // The file's bytes at offset, from the source for a run it shares with one.
    IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
        std::optional<ReadBackDigest::SharedRun> from;
        {
            const std::lock_guard lock(shared_.shared_runs_lock);
            for (const auto& run : shared_.shared_runs) {
                if (offset < run.offset) {
                    into = into.first(static_cast<std::size_t>(
                        std::min<std::uint64_t>(into.size(), run.offset - offset)));
                    break;
                }
                if (offset - run.offset < run.length) {
                    from = run;
                    break;
                }
            }
        }
        if (!from) {
            return shared_.file.read_at(offset, into);
        }
        const std::uint64_t into_run = offset - from->offset;
        into = into.first(static_cast<std::size_t>(
            std::min<std::uint64_t>(into.size(), from->length - into_run)));
        return from->source->read_at(from->source_offset + into_run, into);
    }

    // How far the file is written once it is written past offset, or once the writer is done.
    IoResult<std::uint64_t> wait_for_bytes_past(std::uint64_t offset) {
        using Writer = ReadBackDigest::Shared::Writer;
        for (;;) {
            const std::uint32_t seen = shared_.news_for_reader.load();
            const Writer writer = shared_.writer.load();
            if (writer == Writer::abandoned) {
                return std::unexpected(std::make_error_code(std::errc::operation_canceled));
            }
            const std::uint64_t written = shared_.written.load();
            if (written > offset || writer == Writer::finished) {
                return written;
            }
            shared_.news_for_reader.wait(seen);
        }
    }

    ReadBackDigest::Shared& shared_;
    LineAlignedBuffer buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t offset_ = 0;
    bool at_end_ = false;
};

void follow_and_digest(void* context) {
    auto& shared = *static_cast<ReadBackDigest::Shared*>(context);
    FollowingReader reader(shared);
    shared.result = compute_md5(reader, shared.count);
    shared.reader_done.store(true);
    shared.tell_writer();
}

// Starts the reader with every signal blocked, so that an interrupt is always handled by the
// thread that owns the output file, as in a run without it.
std::optional<Thread> start_reader(ReadBackDigest::Shared& shared) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) {
        return std::nullopt;
    }
    auto reader = Thread::start(follow_and_digest, &shared);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return reader;
}

// FUSE drivers answer the reader's and the writer's requests on threads of their own, and not
// every driver keeps a file whole when it is read and written at once: fusefat refuses the
// read (EPERM) and then the write too. Such files are read back once written.
bool reads_beside_the_writer(const File& file) {
    struct statfs about {};
    return ::fstatfs(file.native(), &about) != 0 || about.f_type != FUSE_SUPER_MAGIC;
}

}  // namespace

ReadBackDigest::ReadBackDigest(File& file, std::uint64_t count, Mode mode)
    : file_(file), count_(count) {
    if (mode == Mode::overlapped && reads_beside_the_writer(file)) {
        shared_ = std::make_unique<Shared>(file, count, shared_runs_);
        if (auto reader = start_reader(*shared_)) {
            shared_->reader.emplace(std::move(*reader));
        } else {
            shared_.reset();
        }
    }
}

ReadBackDigest::~ReadBackDigest() {
    if (shared_) {
        shared_->writer.store(Shared::Writer::abandoned);
        shared_->tell_reader();
        shared_->reader.reset();
    }
}

void ReadBackDigest::advanced() {
    if (!shared_) {
        return;
    }
    auto at = file_.position();
    if (!at) {
        return;  // finish() publishes the end
    }
    shared_->written.store(*at);
    shared_->tell_reader();
    if (*at <= READ_BACK_LAG) {
        return;
    }
    // Resume once the reader is half the lag behind, so that it is woken rarely.
    shared_->writer_resumes_at.store(*at - READ_BACK_LAG / 2);
    for (;;) {
        const std::uint32_t seen = shared_->news_for_writer.load();
        if (shared_->reader_done.load() || *at - shared_->read_back.load() <= READ_BACK_LAG) {
            break;
        }
        shared_->news_for_writer.wait(seen);
    }
}

void ReadBackDigest::shared_from(const File& source, std::uint64_t source_offset,
                                 std::uint64_t offset, std::uint64_t length,
                                 const ChangeStamp& before) {
    if (!shared_) {
        return;  // the serial read-back reads the file itself
    }
    const std::lock_guard lock(shared_->shared_runs_lock);
    shared_runs_.push_back({&source, source_offset, offset, length, before});
}

StreamResult<DigestResult> ReadBackDigest::join_reader() {
    auto at = file_.position();
    if (!at) {
        return std::unexpected(StreamError{StreamError::Side::read, at.error()});
    }
    shared_->written.store(*at);
    shared_->writer.store(Shared::Writer::finished);
    shared_->tell_reader();
    shared_->reader.reset();
    auto result = std::move(shared_->result);
    shared_.reset();
    if (!result) {
        return std::unexpected(
            StreamError{StreamError::Side::digest, std::make_error_code(std::errc::not_supported)});
    }
    return std::move(*result);
}

}  // namespace tolvane
