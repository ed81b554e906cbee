// SPDX-License-Identifier: MIT
#include "commands/own_digest.hpp"

#include <algorithm>
#include <vector>

#include "format/update_head.hpp"

namespace tolvane {

std::unique_ptr<OwnDigest> OwnDigest::follow(ImageSource& source, std::uint64_t end) {
    if (source.position() != 0) {
        return nullptr;
    }
    std::unique_ptr<OwnDigest> own(new OwnDigest());
    own->md5_ = Md5::create();
    if (!own->md5_) {
        return nullptr;
    }
    own->source_ = &source;
    own->end_ = end;
    if (const File* file = source.file_in_place()) {
        own->file_ = file;
#if !defined(_WIN32)
        if (auto thread = Thread::start(read_in_place, own.get())) {
            own->thread_.emplace(std::move(*thread));
        }
#endif
        // Without a second thread (or positional reads, on Windows) the file is read again
        // once the copy is done.
    } else {
        source.digest_reads(&*own->md5_, end);
    }
    return own;
}

#if !defined(_WIN32)
void OwnDigest::read_in_place(void* context) {
    auto& self = *static_cast<OwnDigest*>(context);
    std::vector<std::uint8_t> buffer(1024 * 1024);
    for (std::uint64_t at = 0; at < self.end_ && !self.stop_.load();) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), self.end_ - at));
        auto got = self.file_->read_at(at, std::span(buffer).first(want));
        if (!got) {
            self.read_error_ = got.error();
            return;
        }
        if (*got == 0) {
            break;  // shorter than the head said: the copy finds that out and says so
        }
        self.digest_failed_ |= !self.md5_->update(std::span(buffer).first(*got));
        at += *got;
    }
    self.digest_ = self.md5_->finish();
}
#endif

void OwnDigest::read_again() {
    if (auto at = source_->seek(0); !at) {
        read_error_ = at.error();
        return;
    }
    for (std::uint64_t done = 0; done < end_;) {
        auto piece = source_->read_some(
            static_cast<std::size_t>(std::min<std::uint64_t>(ImageSource::CAPACITY, end_ - done)));
        if (!piece) {
            read_error_ = piece.error();
            return;
        }
        if (piece->empty()) {
            break;
        }
        digest_failed_ |= !md5_->update(*piece);
        done += piece->size();
    }
    digest_ = md5_->finish();
}

OwnDigest::~OwnDigest() {
    stop_.store(true);
    thread_.reset();
    if (source_ != nullptr && file_ == nullptr) {
        source_->digest_reads(nullptr, 0);
    }
}

Outcome OwnDigest::judge(std::span<const std::uint8_t> stored, const std::string& path,
                         const std::string& remedy) {
    thread_.reset();  // joined: the digest is complete
    if (file_ != nullptr && !digest_ && !read_error_) {
        read_again();
    } else if (file_ == nullptr) {
        source_->digest_reads(nullptr, 0);
        digest_failed_ |= !source_->reads_digested();
        digest_ = md5_->finish();
    }
    if (read_error_) {
        return failure(cannot_read(path, *read_error_));
    }
    if (digest_failed_ || !digest_) {
        return failure("cannot compute the MD5 digest of " + path);
    }
    if (!digest_matches(to_hex(*digest_), stored)) {
        return failure(mismatch_line(path, remedy));
    }
    return {};
}

}  // namespace tolvane
