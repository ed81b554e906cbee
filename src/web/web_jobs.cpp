// SPDX-License-Identifier: MIT
// The page's engine: info and verify's check of an image, unpack's pieces and pack's image, as
// jobs that the worker advances a step at a time, so that between steps it can show progress,
// hear a cancel and let the sinks write what they were given. Each check and each line follows
// the command line's (src/commands/), which the browser tests compare it with.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "copy/md5.hpp"
#include "format/chip_code.hpp"
#include "format/image_layout.hpp"
#include "format/release_time.hpp"
#include "format/update_head.hpp"
#include "format/version_probe.hpp"
#include "web/host.hpp"
#include "web/host_source.hpp"
#include "web/web_report.hpp"

namespace tolvane::web {
namespace {

// The bytes one step reads at most: a few hundredths of a second's work, the blocks the worker
// asks for ahead of each step (web/worker.js).
constexpr std::uint64_t STEP_BYTES = 16ull * 1024 * 1024;

std::string cannot_read(const std::string& path, const std::error_code& error) {
    return "cannot read " + path + ": " + error.message();
}

std::string short_source_line(const std::string& path, std::uint64_t got, std::uint64_t wanted) {
    return path + " ended early: got " + std::to_string(got) + " of " + std::to_string(wanted) +
           " bytes";
}

bool is_lower_hex(std::span<const std::uint8_t> bytes) {
    return std::ranges::all_of(
        bytes, [](std::uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); });
}

class Job {
  public:
    virtual ~Job() = default;
    // One step of the work; false once it is done and its result is set.
    virtual bool step() = 0;
    const std::string& result() const { return result_; }
    std::uint64_t done = 0;
    std::uint64_t total = 0;

  protected:
    bool finish(std::string result) {
        result_ = std::move(result);
        return false;
    }
    bool fail(const std::string& line) {
        nlohmann::ordered_json json;
        json["failure"] = line;
        return finish(json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }

  private:
    std::string result_;
};

// info's and verify's check: the image read once from its first byte, the layout judged as
// soon as the size is known, the digest compared with the trailer.
class CheckJob final : public Job {
  public:
    CheckJob(std::uint32_t source, std::string name) : source_id_(source) {
        report_.file = std::move(name);
    }

    bool step() override {
        if (!started_) {
            started_ = true;
            return start();
        }
        return digest();
    }

  private:
    void malformed(std::string problem) {
        report_.problems.push_back(std::move(problem));
        report_.well_formed = false;
    }

    bool unreadable(std::string line, std::string reason) {
        Report failed;
        failed.file = report_.file;
        failed.unreadable_line = line;
        failed.unreadable = std::move(reason);
        failed.well_formed = false;
        failed.problems.push_back(std::move(line));
        return finish(report_result(failed));
    }
    bool read_failed(const std::error_code& error) {
        return unreadable(cannot_read(report_.file, error), "cannot read: " + error.message());
    }
    bool ended_early(std::uint64_t got, std::uint64_t wanted) {
        return unreadable(short_source_line(report_.file, got, wanted),
                          "cannot read: ended early: got " + std::to_string(got) + " of " +
                              std::to_string(wanted) + " bytes");
    }
    bool reported() { return finish(report_result(report_)); }

    std::string problem_text(LayoutFault fault) const {
        switch (fault) {
            case LayoutFault::wrong_tag:
                return "the tag is not QVFW";
            case LayoutFault::wrong_trailer_length:
                break;
            case LayoutFault::loader_past_end:
                return "the loader runs past the end of the file";
        }
        const auto& trailer_size = report_.head->trailer_size;
        const std::string length = trailer_size ? std::to_string(*trailer_size) : "out of range";
        return "the trailer length is " + length + ", not 32, 160 or 288";
    }

    std::optional<ImageRegion> judge_layout(std::uint64_t file_size) {
        report_.file_size = file_size;
        report_.head = head_fields(*head_, file_size);
        const auto layout = image_layout(*head_, file_size);
        if (!layout) {
            for (const LayoutFault fault : layout.error()) {
                malformed(problem_text(fault));
            }
        }
        return trailer_region(*head_, file_size);
    }

    void note_compressed_size() {
        if (source_->compression() != Compression::none) {
            report_.compressed_size = source_->bytes_read();
        }
    }

    bool start() {
        auto opened = HostSource::open(source_id_);
        if (!opened) {
            return read_failed(opened.error());
        }
        source_.emplace(std::move(*opened));
        report_.compression = source_->compression();
        known_size_ = source_->size();
        report_.file_size = known_size_;
        auto head_bytes = source_->peek(HEAD_SIZE);
        if (!head_bytes) {
            return read_failed(head_bytes.error());
        }
        if (head_bytes->size() < HEAD_SIZE) {
            report_.file_size = known_size_.value_or(head_bytes->size());
            note_compressed_size();
            malformed("the file is shorter than the 102-byte head");
            return reported();
        }
        head_ = decode_head(head_bytes->first<HEAD_SIZE>());
        report_.head = head_fields(*head_, known_size_);
        if (head_->tag != UPDATE_TAG) {
            malformed(problem_text(LayoutFault::wrong_tag));
            return reported();
        }
        if (known_size_) {
            const auto trailer = judge_layout(*known_size_);
            if (!trailer) {
                return reported();
            }
            digest_end_ = trailer->offset;
        } else if (const std::uint64_t os_size = size_in_file(*head_, decode_reserved(*head_));
                   os_size <= UINT64_MAX - head_->os_image_offset) {
            digest_end_ = head_->os_image_offset + os_size;
        }
        read_end_ = known_size_ ? digest_end_ + TRAILER_SIZE : UINT64_MAX;
        md5_ = Md5::create();
        if (!md5_) {
            return unreadable("cannot compute the MD5 digest of " + report_.file,
                              "cannot compute the MD5 digest");
        }
        total = digest_end_;
        return true;
    }

    bool digest() {
        const std::uint64_t step_end = position_ + STEP_BYTES;
        while (position_ < step_end) {
            const auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(HostSource::SLICE, read_end_ - position_));
            if (want == 0) {
                return conclude();
            }
            auto piece = source_->read_some(want);
            if (!piece) {
                return read_failed(piece.error());
            }
            if (piece->empty()) {
                return conclude();
            }
            const std::span<const std::uint8_t> bytes = *piece;
            if (position_ < digest_end_) {
                const auto digested = static_cast<std::size_t>(
                    std::min<std::uint64_t>(bytes.size(), digest_end_ - position_));
                md5_->update(bytes.first(digested));
            }
            const std::uint64_t end = position_ + bytes.size();
            if (end > digest_end_ && stored_.size() < TRAILER_SIZE) {
                const std::size_t from = position_ >= digest_end_
                                             ? 0
                                             : static_cast<std::size_t>(digest_end_ - position_);
                const std::size_t count =
                    std::min(bytes.size() - from, TRAILER_SIZE - stored_.size());
                stored_.insert(stored_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
            }
            position_ = end;
            done = std::min(position_, digest_end_);
        }
        return true;
    }

    bool conclude() {
        if (known_size_) {
            if (position_ < digest_end_) {
                return ended_early(position_, digest_end_);
            }
            if (position_ < read_end_) {
                return ended_early(position_, read_end_);
            }
        } else {
            note_compressed_size();
            if (!judge_layout(position_)) {
                return reported();
            }
        }
        auto digest = md5_->finish();
        if (!digest) {
            return unreadable("cannot compute the MD5 digest of " + report_.file,
                              "cannot compute the MD5 digest");
        }
        const std::string hex = to_hex(*digest);
        if (stored_.size() == TRAILER_SIZE && is_lower_hex(stored_)) {
            const bool matches = std::ranges::equal(hex, stored_, [](char a, std::uint8_t b) {
                return static_cast<std::uint8_t>(a) == b;
            });
            report_.md5 = matches ? Digest::ok : Digest::mismatch;
            if (!matches) {
                report_.problems.push_back("the MD5 digest does not match the trailer");
            }
        }
        return reported();
    }

    std::uint32_t source_id_;
    Report report_;
    bool started_ = false;
    std::optional<HostSource> source_;
    std::optional<std::uint64_t> known_size_;
    std::optional<UpdateHead> head_;
    std::optional<Md5> md5_;
    std::vector<std::uint8_t> stored_;
    std::uint64_t digest_end_ = 0;
    std::uint64_t read_end_ = 0;
    std::uint64_t position_ = 0;
};

// The first rule a head breaks for a file of this size, as unpack refuses it.
std::optional<std::string> layout_refusal(const UpdateHead& head, std::uint64_t file_size,
                                          const std::string& in_path) {
    const auto layout = image_layout(head, file_size);
    if (layout) {
        return std::nullopt;
    }
    switch (layout.error().front()) {
        case LayoutFault::wrong_tag:
            return "tag is wrong in the " + in_path;
        case LayoutFault::wrong_trailer_length:
            return "size in invalid";
        case LayoutFault::loader_past_end:
            break;
    }
    return "loader of " + in_path + " runs past its end: offset " +
           std::to_string(head.loader_offset) + " + size " + std::to_string(head.loader_size) +
           " > " + std::to_string(file_size) + " bytes";
}

constexpr std::array<const char*, 3> PIECE_NAMES = {"boot.bin", "firmware.img", "md5.bin"};

// unpack: the head and the layout judged before any byte is written, then each piece asked
// for copied to its sink (0 boot.bin, 1 firmware.img, 2 md5.bin). A compressed image is first
// decoded once to its end, for its size.
class UnpackJob final : public Job {
  public:
    UnpackJob(std::uint32_t source, std::string name, std::uint32_t pieces)
        : source_id_(source), path_(std::move(name)), wanted_(pieces) {}

    bool step() override {
        if (!source_) {
            return start();
        }
        if (!size_) {
            return measure();
        }
        if (!judged_) {
            return judge();
        }
        return copy();
    }

  private:
    bool start() {
        auto opened = HostSource::open(source_id_);
        if (!opened) {
            return fail(cannot_read(path_, opened.error()));
        }
        source_.emplace(std::move(*opened));
        auto head_bytes = source_->peek(HEAD_SIZE);
        if (!head_bytes) {
            return fail(cannot_read(path_, head_bytes.error()));
        }
        if (head_bytes->size() < 4 || decode_tag(*head_bytes) != UPDATE_TAG) {
            return fail("tag is wrong in the " + path_);
        }
        if (head_bytes->size() < HEAD_SIZE) {
            return fail(path_ + " ended early, in the head: got " +
                        std::to_string(head_bytes->size()) + " of " + std::to_string(HEAD_SIZE) +
                        " bytes");
        }
        head_ = decode_head(head_bytes->first<HEAD_SIZE>());
        os_image_ = {head_->os_image_offset, size_in_file(*head_, decode_reserved(*head_))};
        if (os_image_.size > UINT64_MAX - os_image_.offset) {
            return fail("size in invalid");
        }
        size_ = source_->size();
        // A compressed image is decoded once for its size: its progress is the file read.
        total = size_ ? 0 : source_->file_size();
        return true;
    }

    static std::uint32_t decode_tag(std::span<const std::uint8_t> bytes) {
        return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
               (static_cast<std::uint32_t>(bytes[2]) << 16) |
               (static_cast<std::uint32_t>(bytes[3]) << 24);
    }

    bool measure() {
        const std::uint64_t step_end = source_->position() + STEP_BYTES;
        while (source_->position() < step_end) {
            auto piece = source_->read_some(HostSource::SLICE);
            if (!piece) {
                return fail(cannot_read(path_, piece.error()));
            }
            done = source_->bytes_read();
            if (piece->empty()) {
                size_ = source_->position();
                return true;
            }
        }
        return true;
    }

    bool judge() {
        judged_ = true;
        if (auto refused = layout_refusal(*head_, *size_, path_)) {
            return fail(*refused);
        }
        regions_ = {ImageRegion{head_->loader_offset, head_->loader_size}, os_image_,
                    *trailer_region(*head_, *size_)};
        total = 0;
        for (std::size_t i = 0; i < regions_.size(); ++i) {
            if ((wanted_ >> i & 1U) != 0) {
                total += regions_[i].size;
            }
        }
        done = 0;
        return next_piece();
    }

    // Moves to the next piece asked for; false when none is left.
    bool next_piece() {
        while (piece_ < regions_.size() && (wanted_ >> piece_ & 1U) == 0) {
            ++piece_;
        }
        if (piece_ == regions_.size()) {
            nlohmann::ordered_json json;
            json["ok"] = true;
            json["sizes"] = {regions_[0].size, regions_[1].size, regions_[2].size};
            return finish(json.dump());
        }
        copied_ = 0;
        if (auto at = source_->seek(regions_[piece_].offset); !at) {
            return fail(cannot_read(path_, at.error()));
        }
        return true;
    }

    bool copy() {
        const ImageRegion& region = regions_[piece_];
        const std::uint64_t step_end = copied_ + STEP_BYTES;
        while (copied_ < region.size && copied_ < step_end) {
            auto bytes = source_->read_some(static_cast<std::size_t>(
                std::min<std::uint64_t>(HostSource::SLICE, region.size - copied_)));
            if (!bytes) {
                return fail(cannot_read(path_, bytes.error()));
            }
            if (bytes->empty()) {
                return fail(short_source_line(path_, copied_, region.size));
            }
            if (tolvane_host_sink_write(static_cast<std::uint32_t>(piece_), bytes->data(),
                                        static_cast<std::uint32_t>(bytes->size())) < 0) {
                return fail(std::string("cannot write ") + PIECE_NAMES[piece_] + ": " +
                            std::make_error_code(std::errc::io_error).message());
            }
            copied_ += bytes->size();
            done += bytes->size();
        }
        if (copied_ == region.size) {
            ++piece_;
            return next_piece();
        }
        return true;
    }

    std::uint32_t source_id_;
    std::string path_;
    std::uint32_t wanted_;
    std::optional<HostSource> source_;
    std::optional<UpdateHead> head_;
    ImageRegion os_image_;
    std::optional<std::uint64_t> size_;
    bool judged_ = false;
    std::array<ImageRegion, 3> regions_{};
    std::size_t piece_ = 0;
    std::uint64_t copied_ = 0;
};

// pack: the head, the loader, the OS image and the MD5 of them all as the trailer, to sink 0.
class PackJob final : public Job {
  public:
    struct Inputs {
        std::uint32_t loader = 0;
        std::uint32_t os_image = 0;
        std::string loader_name;
        std::string os_image_name;
        std::string chip;
        std::string release_time;
        bool non_android_os = false;
    };
    explicit PackJob(Inputs inputs) : inputs_(std::move(inputs)) {}

    bool step() override {
        if (!md5_) {
            return start();
        }
        return copy();
    }

  private:
    bool start() {
        const auto chip = convert_chip(std::span(&inputs_.chip, 1));
        if (!chip) {
            return fail(invalid_chip_line(inputs_.chip));
        }
        const auto release_time = read_release_time(inputs_.release_time);
        if (!release_time) {
            return fail("argument --release_time: " + release_time.error());
        }
        const double os_size = tolvane_host_source_size(inputs_.os_image);
        const double loader_size = tolvane_host_source_size(inputs_.loader);
        if (os_size < 0 || loader_size < 0) {
            return fail((os_size < 0 ? inputs_.os_image_name : inputs_.loader_name) +
                        " is not exist");
        }
        sizes_ = {static_cast<std::uint64_t>(loader_size), static_cast<std::uint64_t>(os_size)};
        std::vector<std::uint8_t> start(SECTOR_SIZE);
        const std::int32_t got = tolvane_host_source_read(inputs_.os_image, 0, start.data(),
                                                          static_cast<std::uint32_t>(start.size()));
        if (got < 0) {
            return fail(
                cannot_read(inputs_.os_image_name, std::make_error_code(std::errc::io_error)));
        }
        start.resize(static_cast<std::size_t>(got));
        const auto version = version_from_header(start, *chip);
        if (!version) {
            return fail(no_version_line(*chip, start));
        }
        if (!loader_size_fits(sizes_[0])) {
            return fail(inputs_.loader_name +
                        " is too large for an update image: " + std::to_string(sizes_[0]) +
                        " bytes, at most " + std::to_string(0xFFFFFFFFull - HEAD_SIZE));
        }
        const HeadValues values{
            .version = *version,
            .release_time = *release_time,
            .chip = static_cast<std::int32_t>(*chip),
            .loader_size = static_cast<std::uint32_t>(sizes_[0]),
            .os_image_size = sizes_[1],
            .non_android_os = inputs_.non_android_os,
        };
        const auto head = encode_head(make_update_head(values));
        md5_ = Md5::create();
        if (!md5_) {
            return fail("cannot compute the MD5 digest of the image");
        }
        total = sizes_[0] + sizes_[1];
        buffer_.resize(HostSource::SLICE);
        return write(head);
    }

    bool write(std::span<const std::uint8_t> bytes) {
        md5_->update(bytes);
        image_size_ += bytes.size();
        if (tolvane_host_sink_write(0, bytes.data(), static_cast<std::uint32_t>(bytes.size())) <
            0) {
            return fail("cannot write the image: " +
                        std::make_error_code(std::errc::io_error).message());
        }
        return true;
    }

    bool copy() {
        const std::uint64_t step_end = done + STEP_BYTES;
        while (input_ < 2 && done < step_end) {
            const std::uint32_t source = input_ == 0 ? inputs_.loader : inputs_.os_image;
            const std::string& name = input_ == 0 ? inputs_.loader_name : inputs_.os_image_name;
            if (copied_ == sizes_[input_]) {
                ++input_;
                copied_ = 0;
                continue;
            }
            const auto want = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(buffer_.size(), sizes_[input_] - copied_));
            const std::int32_t got = tolvane_host_source_read(source, static_cast<double>(copied_),
                                                              buffer_.data(), want);
            if (got < 0) {
                return fail(cannot_read(name, std::make_error_code(std::errc::io_error)));
            }
            if (got == 0) {
                return fail(short_source_line(name, copied_, sizes_[input_]));
            }
            if (!write(std::span(buffer_).first(static_cast<std::size_t>(got)))) {
                return false;
            }
            copied_ += static_cast<std::uint64_t>(got);
            done += static_cast<std::uint64_t>(got);
        }
        if (input_ < 2) {
            return true;
        }
        auto digest = md5_->finish();
        if (!digest) {
            return fail("cannot compute the MD5 digest of the image");
        }
        const std::string hex = to_hex(*digest);
        if (!write(std::span(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()))) {
            return false;
        }
        nlohmann::ordered_json json;
        json["ok"] = true;
        json["image_size"] = image_size_;
        json["md5"] = hex;
        return finish(json.dump());
    }

    static std::string invalid_chip_line(const std::string& chip) {
        const bool double_quoted =
            chip.find('\'') != std::string::npos && chip.find('"') == std::string::npos;
        const char quote = double_quoted ? '"' : '\'';
        std::string text = "invalid chip [";
        text += quote;
        for (char c : chip) {
            if (c == '\\' || c == quote) {
                text += '\\';
            }
            text += c;
        }
        return text + quote + "]";
    }

    std::string no_version_line(ChipCode chip, std::span<const std::uint8_t> start) const {
        const std::string& os_image = inputs_.os_image_name;
        std::string hint;
        if (is_flax_chip(chip)) {
            hint = inputs_.chip + " expects the tag QVflaxFW at offsets 504-511 of the OS image";
            if (has_package_tag(start)) {
                hint += "; " + os_image + " is an Android package (tag QVAF at offset 0)";
            } else if (start.size() < SECTOR_SIZE) {
                hint +=
                    "; " + os_image + " is only " + std::to_string(start.size()) + " bytes long";
            }
        } else {
            hint = inputs_.chip +
                   " expects an Android package as OS image: the tag QVAF at offset 0, the "
                   "version at offset 132";
            if (has_flax_sector_tag(start)) {
                hint +=
                    "; " + os_image + " is a flax-class image (tag QVflaxFW at offsets 504-511)";
            }
        }
        return "get version failed\n" + hint;
    }

    Inputs inputs_;
    std::optional<Md5> md5_;
    std::array<std::uint64_t, 2> sizes_{};
    std::vector<std::uint8_t> buffer_;
    std::size_t input_ = 0;
    std::uint64_t copied_ = 0;
    std::uint64_t image_size_ = 0;
};

std::string text_of(const char* bytes, std::uint32_t size) {
    return std::string(bytes, size);
}

std::string kept_text;  // what the last text call returned, until the next

}  // namespace
}  // namespace tolvane::web

using tolvane::web::Job;

extern "C" {

// Room for the worker to pass text in; released with tv_release.
__attribute__((export_name("tv_buffer"))) void* tv_buffer(std::uint32_t size) {
    return std::malloc(size == 0 ? 1 : size);
}

__attribute__((export_name("tv_release"))) void tv_release(void* buffer) {
    std::free(buffer);
}

__attribute__((export_name("tv_check"))) Job* tv_check(std::uint32_t source, const char* name,
                                                       std::uint32_t name_size) {
    return new tolvane::web::CheckJob(source, tolvane::web::text_of(name, name_size));
}

__attribute__((export_name("tv_unpack"))) Job* tv_unpack(std::uint32_t source, const char* name,
                                                         std::uint32_t name_size,
                                                         std::uint32_t pieces) {
    return new tolvane::web::UnpackJob(source, tolvane::web::text_of(name, name_size), pieces);
}

// request: {"loader": NAME, "os_image": NAME, "chip": NAME, "release_time": TEXT,
// "non_android_os": BOOL}
__attribute__((export_name("tv_pack"))) Job* tv_pack(std::uint32_t loader, std::uint32_t os_image,
                                                     const char* request,
                                                     std::uint32_t request_size) {
    const auto json = nlohmann::json::parse(request, request + request_size, nullptr, false);
    tolvane::web::PackJob::Inputs inputs;
    inputs.loader = loader;
    inputs.os_image = os_image;
    if (json.is_object()) {
        inputs.loader_name = json.value("loader", "");
        inputs.os_image_name = json.value("os_image", "");
        inputs.chip = json.value("chip", "");
        inputs.release_time = json.value("release_time", "");
        inputs.non_android_os = json.value("non_android_os", false);
    }
    return new tolvane::web::PackJob(std::move(inputs));
}

// Advances a job by one step: 1 while there is more to do, 0 once its result is set.
__attribute__((export_name("tv_step"))) int tv_step(Job* job) {
    return job->step() ? 1 : 0;
}

__attribute__((export_name("tv_done"))) double tv_done(Job* job) {
    return static_cast<double>(job->done);
}

__attribute__((export_name("tv_total"))) double tv_total(Job* job) {
    return static_cast<double>(job->total);
}

// The job's result, JSON text ending in a NUL, which lives as long as the job.
__attribute__((export_name("tv_result"))) const char* tv_result(Job* job) {
    return job->result().c_str();
}

__attribute__((export_name("tv_end"))) void tv_end(Job* job) {
    delete job;
}

__attribute__((export_name("tv_summary"))) const char* tv_summary(std::uint32_t ok,
                                                                  std::uint32_t mismatch,
                                                                  std::uint32_t unchecked,
                                                                  std::uint32_t not_an_image,
                                                                  std::uint32_t unreadable) {
    tolvane::web::kept_text =
        tolvane::web::summary_line(ok, mismatch, unchecked, not_an_image, unreadable);
    return tolvane::web::kept_text.c_str();
}

// The chip names pack takes, one a line: QV and each family's model that a name can reach.
__attribute__((export_name("tv_chips"))) const char* tv_chips() {
    std::string names;
    for (const auto& family : tolvane::CHIP_FAMILIES) {
        std::string name = "QV";
        for (const char c : family.model) {
            name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        if (tolvane::convert_chip(std::span(&name, 1))) {
            names += name + "\n";
        }
    }
    tolvane::web::kept_text = names;
    return tolvane::web::kept_text.c_str();
}
}
