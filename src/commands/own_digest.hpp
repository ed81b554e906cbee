// SPDX-License-Identifier: MIT
// The check of an image's own MD5 digest while a command copies it (repack, and extract where
// it reads the whole image), so that a damaged image is not resealed or passed on as sound: a
// file read in place is read a second time, from its cached pages, by a thread of its own (on
// another core where there is one); a stream is digested as its bytes are read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "commands/failure.hpp"
#include "copy/image_source.hpp"
#include "copy/md5.hpp"
#include "jobs/threads.hpp"

namespace tolvane {

class OwnDigest {
  public:
    // Follows source from its first byte up to end, where the trailer starts. Nothing when the
    // source was read past its first byte already or no digest can be made: then nothing is
    // judged.
    static std::unique_ptr<OwnDigest> follow(ImageSource& source, std::uint64_t end);
    ~OwnDigest();
    OwnDigest(const OwnDigest&) = delete;
    OwnDigest& operator=(const OwnDigest&) = delete;

    // Once the source was read up to end: the refusal of an image whose digest does not
    // match stored (its trailer's first bytes), with remedy naming the option that lets it
    // through. A trailer that holds no digest is not judged.
    Outcome judge(std::span<const std::uint8_t> stored, const std::string& path,
                  const std::string& remedy);

  private:
    OwnDigest() = default;
    static void read_in_place(void* self);  // on the second thread
    void read_again();                      // on this one, once the copy is done

    std::optional<Md5> md5_;
    ImageSource* source_ = nullptr;
    const File* file_ = nullptr;  // in place: read by the thread
    std::uint64_t end_ = 0;
    std::atomic<bool> stop_{false};
    std::optional<std::error_code> read_error_;
    bool digest_failed_ = false;
    std::optional<Md5Digest> digest_;
    std::optional<Thread> thread_;
};

}  // namespace tolvane
