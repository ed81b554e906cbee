// SPDX-License-Identifier: MIT
// The page's engine: info and verify's check of an image, info --pack_args, unpack's pieces,
// pack's image and repack's, as jobs that the worker advances a step at a time, so that between
// steps it can show progress, hear a cancel and let the sinks write what they were given. The
// checks and the lines are the command line's own (src/report/); only the reading and writing are
// the page's.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "copy/md5.hpp"
#include "format/chip_code.hpp"
#include "format/image_layout.hpp"
#include "format/pack_args.hpp"
#include "format/release_time.hpp"
#include "format/update_head.hpp"
#include "format/version_probe.hpp"
#include "report/failure_lines.hpp"
#include "report/image_report.hpp"
#include "web/host.hpp"
#include "web/host_source.hpp"
#include "web/web_report.hpp"

namespace tolvane::web {
namespace {

// The bytes one step reads at most: a few hundredths of a second's work, the blocks the worker
// asks for ahead of each step (web/worker.js).
constexpr std::uint64_t STEP_BYTES = 16ull * 1024 * 1024;

Failure cannot_read(const std::string& path, const std::error_code& error) {
    return cannot_read_line(path, error, message_of);
}

std::error_code io_error() {
    return std::make_error_code(std::errc::io_error);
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
    bool fail(const Failure& failure) {
        nlohmann::ordered_json json;
        json["failure"] = failure.line;
        return finish(json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }

  private:
    std::string result_;
};

// info's and verify's check, fed a step's worth of the image at a time.
class CheckJob final : public Job {
  public:
    CheckJob(std::uint32_t source, std::string name) : source_id_(source), name_(std::move(name)) {}

    bool step() override {
        if (!check_) {
            return start();
        }
        return digest();
    }

  private:
    bool unreadable(const Unreadable& unreadable) {
        return finish(report_result(unreadable_report(name_, unreadable, message_of),
                                    unreadable_line(name_, unreadable, message_of)));
    }
    bool reported() { return finish(report_result(check_->report(), std::nullopt)); }

    void note_compressed_size() {
        if (source_->compression() != Compression::none) {
            check_->report().compressed_size = source_->bytes_read();
        }
    }

    bool start() {
        auto opened = HostSource::open(source_id_);
        if (!opened) {
            return unreadable(read_failure(opened.error()));
        }
        source_.emplace(std::move(*opened));
        check_.emplace(name_, source_->compression(), source_->size());
        auto head_bytes = source_->peek(HEAD_SIZE);
        if (!head_bytes) {
            return unreadable(read_failure(head_bytes.error()));
        }
        if (head_bytes->size() < HEAD_SIZE) {
            note_compressed_size();  // fewer bytes than a head come only at the end
        }
        if (!check_->start(*head_bytes)) {
            return reported();
        }
        md5_ = Md5::create();
        if (!md5_) {
            return unreadable(Unreadable{Unreadable::Kind::no_digest});
        }
        total = check_->digest_end();
        return true;
    }

    bool digest() {
        const std::uint64_t step_end = check_->position() + STEP_BYTES;
        while (check_->position() < step_end) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(
                HostSource::SLICE, check_->read_end() - check_->position()));
            if (want == 0) {
                return conclude();
            }
            auto piece = source_->read_some(want);
            if (!piece) {
                return unreadable(read_failure(piece.error()));
            }
            if (piece->empty()) {
                return conclude();
            }
            digest_failed_ |= !md5_->update(check_->take(*piece));
            done = std::min(check_->position(), check_->digest_end());
        }
        return true;
    }

    bool conclude() {
        if (digest_failed_) {
            return unreadable(Unreadable{Unreadable::Kind::no_digest});
        }
        if (!source_->size()) {
            note_compressed_size();  // a stream is read to its end
        }
        const auto compare = check_->ended();
        if (!compare) {
            return unreadable(compare.error());
        }
        if (*compare) {
            auto digest = md5_->finish();
            if (!digest) {
                return unreadable(Unreadable{Unreadable::Kind::no_digest});
            }
            check_->compare_digest(to_hex(*digest));
        }
        return reported();
    }

    std::uint32_t source_id_;
    std::string name_;
    std::optional<HostSource> source_;
    std::optional<ImageCheck> check_;
    std::optional<Md5> md5_;
    bool digest_failed_ = false;
};

// info --pack_args: the head, the first bytes of the OS image that the chip's version probe
// reads, and the image's last bytes, read where they lie in a plain file and read through in
// a compressed one.
class PackArgsJob final : public Job {
  public:
    PackArgsJob(std::uint32_t source, std::string name)
        : source_id_(source), path_(std::move(name)) {}

    bool step() override {
        if (!source_) {
            return start();
        }
        return read_through();
    }

  private:
    bool start() {
        auto opened = HostSource::open(source_id_);
        if (!opened) {
            return fail(unreadable_line(path_, read_failure(opened.error()), message_of));
        }
        source_.emplace(std::move(*opened));
        auto head_bytes = source_->peek(HEAD_SIZE);
        if (!head_bytes) {
            return fail(cannot_read(path_, head_bytes.error()));
        }
        if (head_bytes->size() < HEAD_SIZE) {
            return fail(
                Failure{no_rebuild_line(path_, "the file is shorter than the 102-byte head"),
                        Cause::not_an_image});
        }
        image_.head = decode_head(head_bytes->first<HEAD_SIZE>());
        os_offset_ = image_.head.os_image_offset;
        probed_ = static_cast<std::size_t>(
            std::min<std::uint64_t>(probe_size(static_cast<ChipCode>(image_.head.chip)),
                                    size_in_file(image_.head, decode_reserved(image_.head))));
        const auto size = source_->size();
        if (!size) {
            total = source_->file_size();
            return true;
        }
        if (auto read = read_at(os_offset_, probed_, os_image_start_); !read) {
            return fail(cannot_read(path_, read.error()));
        }
        if (*size >= TRAILER_SIZE) {
            if (auto read = read_at(*size - TRAILER_SIZE, TRAILER_SIZE, last_); !read) {
                return fail(cannot_read(path_, read.error()));
            }
        }
        return conclude(*size);
    }

    IoResult<void> read_at(std::uint64_t offset, std::size_t count,
                           std::vector<std::uint8_t>& into) {
        if (auto at = source_->seek(offset); !at) {
            return at;
        }
        into.clear();
        while (into.size() < count) {
            auto got = source_->read_some(std::min(count - into.size(), HostSource::SLICE));
            if (!got) {
                return std::unexpected(got.error());
            }
            if (got->empty()) {
                break;
            }
            into.insert(into.end(), got->begin(), got->end());
        }
        return {};
    }

    bool read_through() {
        const std::uint64_t os_end = os_offset_ + probed_;
        const std::uint64_t step_end = source_->position() + STEP_BYTES;
        while (source_->position() < step_end) {
            const std::uint64_t at = source_->position();
            auto piece = source_->read_some(HostSource::SLICE);
            if (!piece) {
                return fail(cannot_read(path_, piece.error()));
            }
            done = source_->bytes_read();
            if (piece->empty()) {
                return conclude(at);
            }
            const std::uint64_t piece_end = at + piece->size();
            if (os_offset_ < piece_end && at < os_end) {
                const std::uint64_t from = std::max<std::uint64_t>(os_offset_, at);
                const std::uint64_t to = std::min(os_end, piece_end);
                const auto run = piece->subspan(static_cast<std::size_t>(from - at),
                                                static_cast<std::size_t>(to - from));
                os_image_start_.insert(os_image_start_.end(), run.begin(), run.end());
            }
            last_.insert(last_.end(), piece->begin(), piece->end());
            if (last_.size() > TRAILER_SIZE) {
                last_.erase(last_.begin(), last_.end() - static_cast<std::ptrdiff_t>(TRAILER_SIZE));
            }
        }
        return true;
    }

    bool conclude(std::uint64_t size) {
        image_.file_size = size;
        image_.os_image_start = os_image_start_;
        // Shorter than a trailer: the trailer read as empty.
        if (size >= TRAILER_SIZE) {
            image_.trailer = last_;
        }
        const auto words = pack_args_words(path_, image_);
        if (!words) {
            return fail(words.error());
        }
        nlohmann::ordered_json json;
        json["words"] = *words;
        return finish(json.dump());
    }

    std::uint32_t source_id_;
    std::string path_;
    std::optional<HostSource> source_;
    RebuiltImage image_;
    std::uint64_t os_offset_ = 0;
    std::size_t probed_ = 0;
    std::vector<std::uint8_t> os_image_start_;
    std::vector<std::uint8_t> last_;
};

// repack: the image again with head fields changed and everything else kept, to sink 0. It is
// read twice: once through for its pack options, its end and its own digest, judged in the
// order the command line judges them before a byte is written; then from the loader on, for
// the copy.
// A job that writes one image to the page's sink: the digest follows every byte written, and
// the digest's trailer ends the image.
class ImageWriteJob : public Job {
  protected:
    explicit ImageWriteJob(std::string name) : name_(std::move(name)) {}
    bool begun() const { return md5_.has_value(); }
    bool begin_image() {
        md5_ = Md5::create();
        return md5_ ? true : fail(digest_failure_line(name_));
    }
    bool write(std::span<const std::uint8_t> bytes) {
        if (!md5_->update(bytes)) {
            return fail(digest_failure_line(name_));
        }
        size_ += bytes.size();
        if (tolvane_host_sink_write(0, bytes.data(), static_cast<std::uint32_t>(bytes.size())) <
            0) {
            return fail(cannot_line("write", name_, io_error(), message_of));
        }
        return true;
    }
    // The trailer written, the result is the image's size and digest.
    bool end_image() {
        auto digest = md5_->finish();
        if (!digest) {
            return fail(digest_failure_line(name_));
        }
        const std::string hex = to_hex(*digest);
        if (!write(std::span(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()))) {
            return false;
        }
        nlohmann::ordered_json json;
        json["ok"] = true;
        json["image_size"] = size_;
        json["md5"] = hex;
        return finish(json.dump());
    }

  private:
    std::string name_;
    std::optional<Md5> md5_;
    std::uint64_t size_ = 0;
};

class RepackJob final : public ImageWriteJob {
  public:
    struct Inputs {
        std::uint32_t source = 0;
        std::string image;                // the image's name, for the lines
        std::optional<std::string> chip;  // empty: the image's own
        std::optional<std::string> release_time;
        std::optional<bool> non_android_os;
        bool accept_mismatch = false;
        std::string output;
    };
    explicit RepackJob(Inputs inputs) : ImageWriteJob(inputs.output), inputs_(std::move(inputs)) {}

    bool step() override {
        if (!source_) {
            return start();
        }
        if (!judged_) {
            return read_through();
        }
        return copy();
    }

  private:
    bool start() {
        const std::string& path = inputs_.image;
        if (inputs_.release_time) {
            const auto time = release_time_or_refusal(*inputs_.release_time);
            if (!time) {
                return fail(Failure{"argument --release_time: " + time.error()});
            }
            release_time_ = *time;
        }
        auto opened = HostSource::open(inputs_.source);
        if (!opened) {
            return fail(unreadable_line(path, read_failure(opened.error()), message_of));
        }
        source_.emplace(std::move(*opened));
        auto head_bytes = source_->peek(HEAD_SIZE);
        if (!head_bytes) {
            return fail(cannot_read(path, head_bytes.error()));
        }
        if (head_bytes->size() < HEAD_SIZE) {
            return fail(Failure{no_rebuild_line(path, "the file is shorter than the 102-byte head"),
                                Cause::not_an_image});
        }
        head_ = decode_head(head_bytes->first<HEAD_SIZE>());
        os_ = {head_.os_image_offset, size_in_file(head_, decode_reserved(head_))};
        probed_ = static_cast<std::size_t>(std::min<std::uint64_t>(SECTOR_SIZE, os_.size));
        own_end_ = os_.size <= UINT64_MAX - os_.offset ? os_.offset + os_.size : UINT64_MAX;
        if (!inputs_.accept_mismatch) {
            own_ = Md5::create();
        }
        total = source_->file_size();
        return true;
    }

    bool read_through() {
        const std::uint64_t os_end = os_.offset + probed_;
        const std::uint64_t step_end = source_->position() + STEP_BYTES;
        while (source_->position() < step_end) {
            const std::uint64_t at = source_->position();
            auto piece = source_->read_some(HostSource::SLICE);
            if (!piece) {
                return fail(cannot_read(inputs_.image, piece.error()));
            }
            done = source_->bytes_read();
            if (piece->empty()) {
                return judge(at);
            }
            const std::span<const std::uint8_t> bytes = *piece;
            const std::uint64_t end = at + bytes.size();
            if (own_ && at < own_end_) {
                own_failed_ |= !own_->update(bytes.first(static_cast<std::size_t>(
                    std::min<std::uint64_t>(bytes.size(), own_end_ - at))));
            }
            if (os_.offset < end && at < os_end) {
                const std::uint64_t from = std::max<std::uint64_t>(os_.offset, at);
                const std::uint64_t to = std::min(os_end, end);
                const auto run = bytes.subspan(static_cast<std::size_t>(from - at),
                                               static_cast<std::size_t>(to - from));
                os_image_start_.insert(os_image_start_.end(), run.begin(), run.end());
            }
            last_.insert(last_.end(), bytes.begin(), bytes.end());
            if (last_.size() > TRAILER_SIZE) {
                last_.erase(last_.begin(), last_.end() - static_cast<std::ptrdiff_t>(TRAILER_SIZE));
            }
        }
        return true;
    }

    Failure refusal(const PackArgsRefusal& refused) const {
        return Failure{no_rebuild_line(inputs_.image, refused.field + " " + refused.reason),
                       Cause::not_an_image};
    }

    // The command line's order: a file's pack options before anything else, a stream's as far
    // as they need no end; the chip and its version; a stream's other pack options at its end;
    // the image's own digest.
    bool judge(std::uint64_t size) {
        const std::string& path = inputs_.image;
        const bool stream = !source_->size();
        RebuiltImage image;
        image.head = head_;
        image.file_size = size;
        image.os_image_start = os_image_start_;
        if (size >= TRAILER_SIZE) {
            image.trailer = last_;
        }
        const auto args = pack_args_of(image);
        if (!stream && !args) {
            return fail(refusal(args.error()));
        }
        if (stream) {
            const std::string zeros(TRAILER_SIZE, '0');
            RebuiltImage assumed = image;
            assumed.file_size = os_.size <= UINT64_MAX - os_.offset - TRAILER_SIZE
                                    ? own_end_ + TRAILER_SIZE
                                    : UINT64_MAX;
            assumed.trailer =
                std::span(reinterpret_cast<const std::uint8_t*>(zeros.data()), zeros.size());
            if (auto early = pack_args_of(assumed); !early && !needs_the_end(early.error())) {
                return fail(refusal(early.error()));
            }
        }
        const auto old_chip = static_cast<ChipCode>(head_.chip);
        ChipCode chip = old_chip;
        if (inputs_.chip) {
            const auto code = convert_chip(std::span(&*inputs_.chip, 1));
            if (!code) {
                return fail(Failure{invalid_chip_line(*inputs_.chip), Cause::invalid_argument});
            }
            chip = *code;
        }
        std::uint32_t version = head_.version;
        if (is_flax_chip(chip) != is_flax_chip(old_chip)) {
            const auto probed = version_from_header(os_image_start_, chip);
            if (!probed) {
                return fail(no_version_line(*inputs_.chip, chip, os_image_start_,
                                            "the OS image in " + path));
            }
            version = *probed;
        }
        if (stream && !args) {
            return fail(refusal(args.error()));
        }
        if (own_) {
            auto digest = own_->finish();
            if (own_failed_ || !digest) {
                return fail(digest_failure_line(path));
            }
            if (!digest_matches(to_hex(*digest), last_)) {
                return fail(mismatch_line(path, RESEAL_REMEDY));
            }
        }
        const HeadValues values{
            .version = version,
            .release_time = release_time_.value_or(head_.release_time),
            .chip = static_cast<std::int32_t>(chip),
            .loader_size = head_.loader_size,
            .os_image_size = os_.size,
            .non_android_os = inputs_.non_android_os.value_or(decode_reserved(head_).os_type == 0),
        };
        const auto new_head = encode_head(make_update_head(values));
        if (auto at = source_->seek(HEAD_SIZE); !at) {
            return fail(cannot_read(path, at.error()));
        }
        if (!begin_image()) {
            return false;
        }
        judged_ = true;
        payload_ = head_.loader_size + os_.size;
        total = payload_;
        done = 0;
        buffer_.assign(new_head.begin(), new_head.end());
        return write(buffer_);
    }

    bool copy() {
        const std::uint64_t step_end = done + STEP_BYTES;
        while (done < payload_ && done < step_end) {
            auto bytes = source_->read_some(static_cast<std::size_t>(
                std::min<std::uint64_t>(HostSource::SLICE, payload_ - done)));
            if (!bytes) {
                return fail(cannot_read(inputs_.image, bytes.error()));
            }
            if (bytes->empty()) {
                return fail(short_source_line(inputs_.image, HEAD_SIZE + done, own_end_));
            }
            if (!write(*bytes)) {
                return false;
            }
            done += bytes->size();
        }
        if (done < payload_) {
            return true;
        }
        return end_image();
    }

    Inputs inputs_;
    std::optional<HostSource> source_;
    std::optional<ReleaseTime> release_time_;
    UpdateHead head_;
    ImageRegion os_;
    std::size_t probed_ = 0;
    std::uint64_t own_end_ = 0;
    std::optional<Md5> own_;
    bool own_failed_ = false;
    std::vector<std::uint8_t> os_image_start_;
    std::vector<std::uint8_t> last_;
    bool judged_ = false;
    std::uint64_t payload_ = 0;
    std::vector<std::uint8_t> buffer_;
};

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
        // The layout is judged once the size is known: a compressed image is measured first.
        if (auto refused = pieces_refusal(*head_bytes, std::nullopt, path_)) {
            return fail(*refused);
        }
        head_ = decode_head(head_bytes->first<HEAD_SIZE>());
        os_image_ = {head_->os_image_offset, size_in_file(*head_, decode_reserved(*head_))};
        size_ = source_->size();
        // A compressed image is decoded once for its size: its progress is the file read.
        total = size_ ? 0 : source_->file_size();
        return true;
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
            return fail(Failure{*refused});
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
                return fail(cannot_line("write", PIECE_NAMES[piece_], io_error(), message_of));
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
class PackJob final : public ImageWriteJob {
  public:
    struct Inputs {
        std::uint32_t loader = 0;
        std::uint32_t os_image = 0;
        std::string loader_name;
        std::string os_image_name;
        std::string chip;
        std::string release_time;
        bool non_android_os = false;
        std::string output;  // the image's name, for the lines
        // Only the checks made before any byte is written: the page makes them before it
        // asks where to save the image.
        bool check_only = false;
    };
    explicit PackJob(Inputs inputs) : ImageWriteJob(inputs.output), inputs_(std::move(inputs)) {}

    bool step() override {
        if (!begun()) {
            return start();
        }
        return copy();
    }

  private:
    bool start() {
        const auto chip = convert_chip(std::span(&inputs_.chip, 1));
        if (!chip) {
            return fail(Failure{invalid_chip_line(inputs_.chip)});
        }
        const auto release_time = release_time_or_refusal(inputs_.release_time);
        if (!release_time) {
            return fail(Failure{"argument --release_time: " + release_time.error()});
        }
        const double os_size = tolvane_host_source_size(inputs_.os_image);
        const double loader_size = tolvane_host_source_size(inputs_.loader);
        if (loader_size < 0 || os_size < 0) {
            return fail(
                missing_input_line(loader_size < 0 ? inputs_.loader_name : inputs_.os_image_name));
        }
        sizes_ = {static_cast<std::uint64_t>(loader_size), static_cast<std::uint64_t>(os_size)};
        std::vector<std::uint8_t> start(SECTOR_SIZE);
        const std::int32_t got = tolvane_host_source_read(inputs_.os_image, 0, start.data(),
                                                          static_cast<std::uint32_t>(start.size()));
        if (got < 0) {
            return fail(cannot_read(inputs_.os_image_name, io_error()));
        }
        start.resize(static_cast<std::size_t>(got));
        const auto version = version_from_header(start, *chip);
        if (!version) {
            return fail(no_version_line(inputs_.chip, *chip, start, inputs_.os_image_name));
        }
        if (!loader_size_fits(sizes_[0])) {
            return fail(loader_too_large_line(inputs_.loader_name, sizes_[0]));
        }
        const HeadValues values{
            .version = *version,
            .release_time = *release_time,
            .chip = static_cast<std::int32_t>(*chip),
            .loader_size = static_cast<std::uint32_t>(sizes_[0]),
            .os_image_size = sizes_[1],
            .non_android_os = inputs_.non_android_os,
        };
        if (inputs_.check_only) {
            return finish(R"({"ok":true})");
        }
        const auto head = encode_head(make_update_head(values));
        if (!begin_image()) {
            return false;
        }
        total = sizes_[0] + sizes_[1];
        buffer_.resize(HostSource::SLICE);
        return write(head);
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
                return fail(cannot_read(name, io_error()));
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
        return end_image();
    }

    Inputs inputs_;
    std::array<std::uint64_t, 2> sizes_{};
    std::vector<std::uint8_t> buffer_;
    std::size_t input_ = 0;
    std::uint64_t copied_ = 0;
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

__attribute__((export_name("tv_pack_args"))) Job* tv_pack_args(std::uint32_t source,
                                                               const char* name,
                                                               std::uint32_t name_size) {
    return new tolvane::web::PackArgsJob(source, tolvane::web::text_of(name, name_size));
}

__attribute__((export_name("tv_unpack"))) Job* tv_unpack(std::uint32_t source, const char* name,
                                                         std::uint32_t name_size,
                                                         std::uint32_t pieces) {
    return new tolvane::web::UnpackJob(source, tolvane::web::text_of(name, name_size), pieces);
}

// request: {"loader": NAME, "os_image": NAME, "chip": NAME, "release_time": TEXT,
// "non_android_os": BOOL, "output": NAME, "check_only": BOOL}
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
        inputs.output = json.value("output", "update.img");
        inputs.check_only = json.value("check_only", false);
    }
    return new tolvane::web::PackJob(std::move(inputs));
}

// request: {"image": NAME, "chip": NAME or absent, "release_time": TEXT or absent,
// "non_android_os": BOOL or absent, "accept_mismatch": BOOL, "output": NAME}
__attribute__((export_name("tv_repack"))) Job* tv_repack(std::uint32_t source, const char* request,
                                                         std::uint32_t request_size) {
    const auto json = nlohmann::json::parse(request, request + request_size, nullptr, false);
    tolvane::web::RepackJob::Inputs inputs;
    inputs.source = source;
    if (json.is_object()) {
        inputs.image = json.value("image", "");
        if (json.contains("chip") && json["chip"].is_string()) {
            inputs.chip = json["chip"].get<std::string>();
        }
        if (json.contains("release_time") && json["release_time"].is_string()) {
            inputs.release_time = json["release_time"].get<std::string>();
        }
        if (json.contains("non_android_os") && json["non_android_os"].is_boolean()) {
            inputs.non_android_os = json["non_android_os"].get<bool>();
        }
        inputs.accept_mismatch = json.value("accept_mismatch", false);
        inputs.output = json.value("output", "repacked.img");
    }
    return new tolvane::web::RepackJob(std::move(inputs));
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
        tolvane::verify_summary_line({ok, mismatch, unchecked, not_an_image, unreadable});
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
