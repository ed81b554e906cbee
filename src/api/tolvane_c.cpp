// SPDX-License-Identifier: MIT
// The C interface over the C++ calls. Every entry point is noexcept, so nothing throws into C:
// allocation failure ends the process as it does in the rest of the library.
#include "tolvane/tolvane.h"

#include <atomic>
#include <climits>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tolvane/process.hpp"
#include "tolvane/release_time.hpp"
#include "tolvane/tolvane.hpp"

#ifndef _WIN32
#include <fcntl.h>
#endif

struct tolvane_context {
    tolvane_event_callback callback = nullptr;
    void* user_data = nullptr;
    std::atomic<bool> cancel{false};
    std::string message;
    tolvane_cause cause = TOLVANE_E_NONE;
    int error_number = 0;
    std::string digest;
    std::uint64_t image_size = 0;
    std::vector<std::string> pack_args;
    std::vector<std::string> piece_paths;
    std::uint64_t piece_size = 0;
};

struct tolvane_options {
    std::optional<std::string> chip, loader, os_image, output, update_image, release_time, piece;
    bool non_android_os = false;
    bool android_os = false;
    bool force = false;
    bool sync = false;
    bool accept_mismatch = false;
    bool report_unreadable = false;
    unsigned jobs = 0;
    std::optional<std::uint64_t> release_epoch;
};

// The time is stored as text beside the info because tolvane_image_get_string hands out a pointer,
// which needs storage that lasts as long as the image.
struct tolvane_image {
    tolvane::ImageInfo info;
    std::string release_time;  // the head's, as text
};

// Owns everything the image getters point into. The vector is not changed once report_of has
// filled it, so image pointers hold until the report is freed.
struct tolvane_report {
    std::vector<tolvane_image> images;
    std::string json;
};

namespace {

// A path option can be set either from a string or from a file descriptor; a string option takes
// text only.
enum class OptionType { string, path, boolean, u64 };

std::optional<OptionType> option_type(tolvane_option key) {
    switch (key) {
        case TOLVANE_OPT_CHIP:
        case TOLVANE_OPT_OUTPUT:
        case TOLVANE_OPT_RELEASE_TIME:
        case TOLVANE_OPT_PIECE:
            return OptionType::string;
        case TOLVANE_OPT_LOADER:
        case TOLVANE_OPT_OS_IMAGE:
        case TOLVANE_OPT_UPDATE_IMAGE:
            return OptionType::path;
        case TOLVANE_OPT_NON_ANDROID_OS:
        case TOLVANE_OPT_ANDROID_OS:
        case TOLVANE_OPT_FORCE:
        case TOLVANE_OPT_SYNC:
        case TOLVANE_OPT_ACCEPT_MISMATCH:
        case TOLVANE_OPT_REPORT_UNREADABLE:
            return OptionType::boolean;
        case TOLVANE_OPT_JOBS:
        case TOLVANE_OPT_RELEASE_EPOCH:
            return OptionType::u64;
    }
    return std::nullopt;
}

// The status for setting key as a value of type wanted: TOLVANE_OK when it may be set.
tolvane_status check_key(const tolvane_options* options, tolvane_option key, OptionType wanted) {
    const auto type = option_type(key);
    // The key is judged before the pointer: an unknown key gives TOLVANE_UNKNOWN_KEY even when
    // options is null.
    if (!type) {
        return TOLVANE_UNKNOWN_KEY;
    }
    if (options == nullptr) {
        return TOLVANE_INVALID_ARGUMENT;
    }
    // The allowance runs one way. TOLVANE_OPT_LOADER, a path, may be set as a string, but
    // TOLVANE_OPT_OUTPUT, a string, may not be set from a descriptor.
    const bool fits =
        *type == wanted || (*type == OptionType::path && wanted == OptionType::string);
    return fits ? TOLVANE_OK : TOLVANE_WRONG_TYPE;
}

// Returns null for keys that hold no text. The setters dereference the result untested, because
// check_key has already limited them to string and path keys; each such key therefore needs a case
// both here and in option_type.
std::optional<std::string>* string_slot(tolvane_options* options, tolvane_option key) {
    switch (key) {
        case TOLVANE_OPT_CHIP:
            return &options->chip;
        case TOLVANE_OPT_LOADER:
            return &options->loader;
        case TOLVANE_OPT_OS_IMAGE:
            return &options->os_image;
        case TOLVANE_OPT_OUTPUT:
            return &options->output;
        case TOLVANE_OPT_UPDATE_IMAGE:
            return &options->update_image;
        case TOLVANE_OPT_RELEASE_TIME:
            return &options->release_time;
        case TOLVANE_OPT_PIECE:
            return &options->piece;
        default:
            break;
    }
    return nullptr;
}

// A Cause is its TOLVANE_E_ code.
template <tolvane::Cause cause, tolvane_cause code>
constexpr bool same_number = static_cast<int>(cause) == static_cast<int>(code);
static_assert(same_number<tolvane::Cause::other, TOLVANE_E_OTHER>);
static_assert(same_number<tolvane::Cause::not_found, TOLVANE_E_NOT_FOUND>);
static_assert(same_number<tolvane::Cause::not_an_image, TOLVANE_E_NOT_AN_IMAGE>);
static_assert(same_number<tolvane::Cause::same_file, TOLVANE_E_SAME_FILE>);
static_assert(same_number<tolvane::Cause::no_room, TOLVANE_E_NO_ROOM>);
static_assert(same_number<tolvane::Cause::io, TOLVANE_E_IO>);
static_assert(same_number<tolvane::Cause::cancelled, TOLVANE_E_CANCELLED>);
static_assert(same_number<tolvane::Cause::invalid_argument, TOLVANE_E_INVALID_ARGUMENT>);
static_assert(same_number<tolvane::Cause::permission, TOLVANE_E_PERMISSION>);
static_assert(same_number<tolvane::Cause::not_a_directory, TOLVANE_E_NOT_A_DIRECTORY>);

tolvane_cause c_cause(tolvane::Cause cause) {
    return static_cast<tolvane_cause>(cause);
}

// The errno behind an error code; 0 when it holds none (a Windows error has no errno).
int error_number(const std::error_code& error) {
    if (!error) {
        return 0;
    }
    // The default condition translates a system code to the portable errno where a match exists. A
    // code that stays in another category gives 0, since its number would mean something else as
    // an errno.
    const std::error_condition condition = error.default_error_condition();
    return condition.category() == std::generic_category() ? condition.value() : 0;
}

// Without a callback the sink is empty. Otherwise it keeps the bare context pointer and reads
// callback and user_data at each event, so the context must stay alive and its callback set while
// the call runs.
tolvane::EventSink sink_for(tolvane_context* context) {
    if (context->callback == nullptr) {
        return {};
    }
    return [context](const tolvane::Event& event) {
        // The copy supplies a terminated string for C. It is gone when the callback returns, so a
        // callback that wants to keep the path must copy it.
        const std::string path(event.path);
        // The casts carry the numbers over unchanged, so the C enums must keep the same values as
        // the C++ command and step enums.
        const tolvane_event c_event{static_cast<tolvane_command>(event.command),
                                    static_cast<tolvane_step>(event.step), path.c_str(), event.done,
                                    event.total};
        context->callback(&c_event, context->user_data);
    };
}

// Clearing cancel here drops a request that arrived too late to stop the finished call; left set,
// it would be seen by the next one. The digest is not touched.
void record_success(tolvane_context* context) {
    context->cancel.store(false);
    context->message.clear();
    context->cause = TOLVANE_E_NONE;
    context->error_number = 0;
}

// A call refused before it began, as every call ends: the request to cancel is used up.
tolvane_status refused(tolvane_context* context, tolvane_status status, std::string line) {
    if (context != nullptr) {
        context->cancel.store(false);
        context->message = std::move(line);
        context->cause = TOLVANE_E_INVALID_ARGUMENT;
        context->error_number = 0;
    }
    return status;
}

// The interface misused: a null pointer, a missing option, options that contradict.
tolvane_status misused(tolvane_context* context, std::string line) {
    return refused(context, TOLVANE_INVALID_ARGUMENT, std::move(line));
}

// A value the call cannot take, as the command's own refusals of an unknown chip.
tolvane_status invalid_value(tolvane_context* context, std::string line) {
    return refused(context, TOLVANE_FAILED, std::move(line));
}

// Records how the call ended and uses up a cancel request.
template <class T>
tolvane_status finish(tolvane_context* context, const std::expected<T, tolvane::Failure>& done) {
    if (done) {
        record_success(context);
        return TOLVANE_OK;
    }
    context->cancel.store(false);
    const tolvane::Failure& failure = done.error();
    context->message = failure.line;
    context->cause = c_cause(failure.cause);
    context->error_number = error_number(failure.error);
    return failure.cancelled() ? TOLVANE_CANCELLED : TOLVANE_FAILED;
}

// Pack and repack also leave the image's trailer and size for tolvane_last_digest and
// tolvane_last_image_size.
tolvane_status finish_image(tolvane_context* context,
                            const std::expected<tolvane::PackResult, tolvane::Failure>& done) {
    context->digest = done ? done->md5 : "";
    context->image_size = done ? done->image_size : 0;
    return finish(context, done);
}

// Unpack and extract leave the files they wrote for tolvane_last_piece_path, and extract the
// piece's size for tolvane_last_piece_size; each call starts from none.
void forget_pieces(tolvane_context* context) {
    context->piece_paths.clear();
    context->piece_size = 0;
}

// "loader, os_image or trailer".
std::string piece_choices() {
    std::string choices;
    const std::size_t count = std::size(tolvane::PIECE_WORDS);
    for (std::size_t i = 0; i < count; ++i) {
        choices += (i == 0 ? "" : i + 1 == count ? " or " : ", ");
        choices += tolvane::PIECE_WORDS[i];
    }
    return choices;
}

// Has static lifetime, so or_empty can return a reference to it.
const tolvane_options EMPTY_OPTIONS{};

// Every call on a context begins here: without a context there is nowhere to say why, and a
// NULL options object reads as an empty one. body is the call on its options.
template <class Body>
tolvane_status on_context(tolvane_context* context, const tolvane_options* given, Body body) {
    if (context == nullptr) {
        return TOLVANE_INVALID_ARGUMENT;
    }
    return body(given != nullptr ? *given : EMPTY_OPTIONS);
}

// The packing time the options give, as text or as seconds since 1970, none when unset; the
// line for one that is not a time.
std::expected<std::optional<tolvane::ReleaseTime>, std::string> release_time_of(
    const tolvane_options& options) {
    if (options.release_epoch) {
        const std::string seconds = std::to_string(*options.release_epoch);
        if (auto time = tolvane::release_time_from_epoch(seconds)) {
            return *time;
        }
        return std::unexpected("invalid epoch '" + seconds +
                               "': expected seconds since 1970 up to the end of year 9999");
    }
    if (!options.release_time) {
        return std::nullopt;
    }
    auto time = tolvane::read_release_time(*options.release_time);
    if (!time) {
        return std::unexpected(std::move(time.error()));
    }
    return *time;
}

// pack and repack take the time one way or the other.
bool both_times(const tolvane_options& options) {
    return options.release_time && options.release_epoch;
}

tolvane_image image_of(tolvane::ImageInfo info) {
    // The text has to be made before info is moved into the result. An image without a head gets
    // an empty text, which field_value never hands out because it stops at the missing head.
    std::string time = info.head ? tolvane::format_release_time(info.head->release_time) : "";
    return {std::move(info), std::move(time)};
}

// Builds the report that the caller must release with tolvane_report_free. With as_array, results
// A and B become "[A, B]" and an empty list becomes "[]"; without it, the text of a single image
// stands bare.
tolvane_report* report_of(std::vector<tolvane::ImageInfo> infos, bool as_array) {
    auto* report = new tolvane_report;
    report->images.reserve(infos.size());
    std::string json = as_array ? "[" : "";
    for (tolvane::ImageInfo& info : infos) {
        // Before the first image the text is just "[", of size 1, so no comma is added; any later
        // image finds it longer.
        if (as_array && json.size() > 1) {
            json += ", ";
        }
        // The JSON is made first because the next step moves the info away.
        json += tolvane::info_json(info);
        report->images.push_back(image_of(std::move(info)));
    }
    report->json = as_array ? json + "]" : json;
    return report;
}

enum class FieldType { string, u64, i64, boolean };

// This table must agree with the type that field_value stores for the same field. get_field checks
// the caller's type against this table and then takes that type from the variant, where a mismatch
// would throw.
std::optional<FieldType> field_type(tolvane_field field) {
    switch (field) {
        case TOLVANE_FIELD_FILE:
        case TOLVANE_FIELD_COMPRESSION:
        case TOLVANE_FIELD_TAG:
        case TOLVANE_FIELD_RELEASE_TIME:
        case TOLVANE_FIELD_CHIP_NAME:
        case TOLVANE_FIELD_UNREADABLE:
            return FieldType::string;
        case TOLVANE_FIELD_FILE_SIZE:
        case TOLVANE_FIELD_COMPRESSED_SIZE:
        case TOLVANE_FIELD_HEAD_SIZE:
        case TOLVANE_FIELD_VERSION:
        case TOLVANE_FIELD_LOADER_OFFSET:
        case TOLVANE_FIELD_LOADER_SIZE:
        case TOLVANE_FIELD_OS_IMAGE_OFFSET:
        case TOLVANE_FIELD_OS_IMAGE_SIZE:
        case TOLVANE_FIELD_OS_SIZE_MIB:
            return FieldType::u64;
        case TOLVANE_FIELD_CHIP:
        case TOLVANE_FIELD_OS_TYPE:
        case TOLVANE_FIELD_TRAILER_SIZE:
            return FieldType::i64;
        case TOLVANE_FIELD_HIGH_MARK:
        case TOLVANE_FIELD_WELL_FORMED:
        case TOLVANE_FIELD_SOUND:
            return FieldType::boolean;
    }
    return std::nullopt;
}

// A field's value: empty when the image has none.
using FieldValue = std::optional<std::variant<const char*, std::uint64_t, std::int64_t, bool>>;

FieldValue field_value(const tolvane_image& image, tolvane_field field) {
    const tolvane::ImageInfo& info = image.info;
    const std::optional<tolvane::ImageHead>& head = info.head;
    switch (field) {
        case TOLVANE_FIELD_FILE:
            return info.file.c_str();
        case TOLVANE_FIELD_COMPRESSION:
            return tolvane::compression_name(info.compression).data();  // ends in a NUL
        case TOLVANE_FIELD_UNREADABLE:
            return info.unreadable.empty() ? FieldValue{} : info.unreadable.c_str();
        case TOLVANE_FIELD_FILE_SIZE:
            return info.file_size ? FieldValue{*info.file_size} : FieldValue{};
        case TOLVANE_FIELD_COMPRESSED_SIZE:
            return info.compressed_size ? FieldValue{*info.compressed_size} : FieldValue{};
        case TOLVANE_FIELD_WELL_FORMED:
            return info.well_formed;
        case TOLVANE_FIELD_SOUND:
            return info.sound();
        default:
            break;
    }
    if (!head) {
        return {};
    }
    const auto u64 = [](std::uint64_t value) { return FieldValue{value}; };
    const auto i64 = [](std::int64_t value) { return FieldValue{value}; };
    switch (field) {
        case TOLVANE_FIELD_TAG:
            return head->tag.c_str();
        case TOLVANE_FIELD_RELEASE_TIME:
            return image.release_time.c_str();
        case TOLVANE_FIELD_CHIP_NAME:
            return head->chip_name ? FieldValue{head->chip_name->c_str()} : FieldValue{};
        case TOLVANE_FIELD_HEAD_SIZE:
            return u64(head->head_size);
        case TOLVANE_FIELD_VERSION:
            return u64(head->version);
        case TOLVANE_FIELD_LOADER_OFFSET:
            return u64(head->loader_offset);
        case TOLVANE_FIELD_LOADER_SIZE:
            return u64(head->loader_size);
        case TOLVANE_FIELD_OS_IMAGE_OFFSET:
            return u64(head->os_image_offset);
        case TOLVANE_FIELD_OS_IMAGE_SIZE:
            return u64(head->os_image_size);
        case TOLVANE_FIELD_OS_SIZE_MIB:
            return u64(head->os_size_mib);
        case TOLVANE_FIELD_CHIP:
            return i64(head->chip);
        case TOLVANE_FIELD_OS_TYPE:
            return i64(head->os_type);
        case TOLVANE_FIELD_TRAILER_SIZE:
            return head->trailer_size ? i64(*head->trailer_size) : FieldValue{};
        case TOLVANE_FIELD_HIGH_MARK:
            return head->high_mark;
        default:
            break;
    }
    return {};
}

// Shared body of the typed getters. It checks the field, then its type, then the pointers, then
// whether a value exists, and writes *value only when it returns TOLVANE_OK. T must be the C type
// that goes with wanted.
template <class T>
tolvane_status get_field(const tolvane_image* image, tolvane_field field, FieldType wanted,
                         T* value) {
    const auto type = field_type(field);
    if (!type) {
        return TOLVANE_UNKNOWN_KEY;
    }
    if (*type != wanted) {
        return TOLVANE_WRONG_TYPE;
    }
    if (image == nullptr || value == nullptr) {
        return TOLVANE_INVALID_ARGUMENT;
    }
    const FieldValue found = field_value(*image, field);
    if (!found) {
        return TOLVANE_ABSENT;
    }
    // C callers receive booleans as int, which is not among the variant's alternatives, so T of
    // int reads the bool and turns it into 1 or 0.
    if constexpr (std::is_same_v<T, int>) {
        *value = std::get<bool>(*found) ? 1 : 0;
    } else {
        *value = std::get<T>(*found);
    }
    return TOLVANE_OK;
}

}  // namespace

extern "C" {

tolvane_context* tolvane_context_new(void) noexcept {
    return new (std::nothrow) tolvane_context;
}

void tolvane_context_free(tolvane_context* context) noexcept {
    delete context;
}

void tolvane_set_event_callback(tolvane_context* context, tolvane_event_callback callback,
                                void* user_data) noexcept {
    if (context != nullptr) {
        context->callback = callback;
        context->user_data = user_data;
    }
}

void tolvane_cancel(tolvane_context* context) noexcept {
    if (context != nullptr) {
        context->cancel.store(true);
    }
}

const char* tolvane_message(const tolvane_context* context) noexcept {
    return context != nullptr ? context->message.c_str() : "no context";
}

tolvane_cause tolvane_last_cause(const tolvane_context* context) noexcept {
    return context != nullptr ? context->cause : TOLVANE_E_INVALID_ARGUMENT;
}

int tolvane_last_errno(const tolvane_context* context) noexcept {
    return context != nullptr ? context->error_number : 0;
}

const char* tolvane_cause_name(tolvane_cause cause) noexcept {
    switch (cause) {
        case TOLVANE_E_NONE:
            return "none";
        case TOLVANE_E_OTHER:
            return "other";
        case TOLVANE_E_NOT_FOUND:
            return "not_found";
        case TOLVANE_E_NOT_AN_IMAGE:
            return "not_an_image";
        case TOLVANE_E_SAME_FILE:
            return "same_file";
        case TOLVANE_E_NO_ROOM:
            return "no_room";
        case TOLVANE_E_IO:
            return "io";
        case TOLVANE_E_CANCELLED:
            return "cancelled";
        case TOLVANE_E_INVALID_ARGUMENT:
            return "invalid_argument";
        case TOLVANE_E_PERMISSION:
            return "permission";
        case TOLVANE_E_NOT_A_DIRECTORY:
            return "not_a_directory";
    }
    return "unknown";
}

tolvane_options* tolvane_options_new(void) noexcept {
    return new (std::nothrow) tolvane_options;
}

void tolvane_options_free(tolvane_options* options) noexcept {
    delete options;
}

tolvane_status tolvane_options_set_string(tolvane_options* options, tolvane_option key,
                                          const char* value) noexcept {
    if (const tolvane_status checked = check_key(options, key, OptionType::string);
        checked != TOLVANE_OK) {
        return checked;
    }
    std::optional<std::string>* slot = string_slot(options, key);
    if (value == nullptr) {
        slot->reset();
    } else {
        *slot = value;
    }
    return TOLVANE_OK;
}

tolvane_status tolvane_options_set_bool(tolvane_options* options, tolvane_option key,
                                        int value) noexcept {
    if (const tolvane_status checked = check_key(options, key, OptionType::boolean);
        checked != TOLVANE_OK) {
        return checked;
    }
    bool* slot = key == TOLVANE_OPT_NON_ANDROID_OS      ? &options->non_android_os
                 : key == TOLVANE_OPT_ANDROID_OS        ? &options->android_os
                 : key == TOLVANE_OPT_FORCE             ? &options->force
                 : key == TOLVANE_OPT_ACCEPT_MISMATCH   ? &options->accept_mismatch
                 : key == TOLVANE_OPT_REPORT_UNREADABLE ? &options->report_unreadable
                                                        : &options->sync;
    *slot = value != 0;
    return TOLVANE_OK;
}

tolvane_status tolvane_options_set_u64(tolvane_options* options, tolvane_option key,
                                       uint64_t value) noexcept {
    if (const tolvane_status checked = check_key(options, key, OptionType::u64);
        checked != TOLVANE_OK) {
        return checked;
    }
    if (key == TOLVANE_OPT_RELEASE_EPOCH) {
        options->release_epoch = value;
        return TOLVANE_OK;
    }
    if (value > UINT_MAX) {
        return TOLVANE_INVALID_ARGUMENT;
    }
    options->jobs = static_cast<unsigned>(value);
    return TOLVANE_OK;
}

tolvane_status tolvane_options_set_fd(tolvane_options* options, tolvane_option key,
                                      int fd) noexcept {
    if (const tolvane_status checked = check_key(options, key, OptionType::path);
        checked != TOLVANE_OK) {
        return checked;
    }
#ifdef _WIN32
    (void)fd;
    return TOLVANE_INVALID_ARGUMENT;
#else
    if (fd < 0 || ::fcntl(fd, F_GETFD) == -1) {
        return TOLVANE_INVALID_ARGUMENT;
    }
    *string_slot(options, key) = "/dev/fd/" + std::to_string(fd);
    return TOLVANE_OK;
#endif
}

tolvane_status tolvane_pack(tolvane_context* context, const tolvane_options* given) noexcept {
    return on_context(context, given, [&](const tolvane_options& options) {
        if (!options.chip || !options.loader || !options.os_image || !options.output) {
            return misused(context, "pack needs a chip, a loader, an OS image and an output");
        }
        if (both_times(options)) {
            return misused(context, "pack takes RELEASE_TIME or RELEASE_EPOCH, not both");
        }
        const auto time = release_time_of(options);
        if (!time) {
            return invalid_value(context, time.error());
        }
        return finish_image(context, tolvane::pack({.chip = *options.chip,
                                                    .loader = *options.loader,
                                                    .os_image = *options.os_image,
                                                    .output = *options.output,
                                                    .non_android_os = options.non_android_os,
                                                    .force = options.force,
                                                    .release_time = *time,
                                                    .sync = options.sync,
                                                    .cancel = &context->cancel},
                                                   sink_for(context)));
    });
}

tolvane_status tolvane_repack(tolvane_context* context, const tolvane_options* given) noexcept {
    return on_context(context, given, [&](const tolvane_options& options) {
        if (!options.update_image || !options.output) {
            return misused(context, "repack needs an update image and an output");
        }
        if (options.non_android_os && options.android_os) {
            return misused(context, "repack takes NON_ANDROID_OS or ANDROID_OS, not both");
        }
        if (both_times(options)) {
            return misused(context, "repack takes RELEASE_TIME or RELEASE_EPOCH, not both");
        }
        const auto time = release_time_of(options);
        if (!time) {
            return invalid_value(context, time.error());
        }
        std::optional<bool> non_android_os;
        if (options.non_android_os || options.android_os) {
            non_android_os = options.non_android_os;
        }
        return finish_image(context, tolvane::repack({.update_image = *options.update_image,
                                                      .output = *options.output,
                                                      .chip = options.chip,
                                                      .release_time = *time,
                                                      .non_android_os = non_android_os,
                                                      .force = options.force,
                                                      .sync = options.sync,
                                                      .accept_mismatch = options.accept_mismatch,
                                                      .cancel = &context->cancel},
                                                     sink_for(context)));
    });
}

tolvane_status tolvane_extract(tolvane_context* context, const tolvane_options* given) noexcept {
    return on_context(context, given, [&](const tolvane_options& options) {
        forget_pieces(context);
        if (!options.update_image || !options.piece || !options.output) {
            return misused(context, "extract needs an update image, a piece and an output");
        }
        const auto piece = tolvane::piece_named(*options.piece);
        if (!piece) {
            return invalid_value(
                context, "invalid piece '" + *options.piece + "': expected " + piece_choices());
        }
        const auto done = tolvane::extract({.update_image = *options.update_image,
                                            .piece = *piece,
                                            .output = *options.output,
                                            .force = options.force,
                                            .sync = options.sync,
                                            .accept_mismatch = options.accept_mismatch,
                                            .cancel = &context->cancel},
                                           sink_for(context));
        if (done) {
            context->piece_paths = {done->output};
            context->piece_size = done->size;
        }
        return finish(context, done);
    });
}

const char* tolvane_last_digest(const tolvane_context* context) noexcept {
    return context != nullptr ? context->digest.c_str() : "";
}

uint64_t tolvane_last_image_size(const tolvane_context* context) noexcept {
    return context != nullptr ? context->image_size : 0;
}

tolvane_status tolvane_unpack(tolvane_context* context, const tolvane_options* given) noexcept {
    return on_context(context, given, [&](const tolvane_options& options) {
        forget_pieces(context);
        if (!options.update_image || !options.output) {
            return misused(context, "unpack needs an update image and an output directory");
        }
        const auto done = tolvane::unpack({.update_image = *options.update_image,
                                           .output = *options.output,
                                           .sync = options.sync,
                                           .cancel = &context->cancel},
                                          sink_for(context));
        if (done) {
            context->piece_paths = {done->loader, done->os_image, done->trailer};
        }
        return finish(context, done);
    });
}

size_t tolvane_last_piece_path_count(const tolvane_context* context) noexcept {
    return context != nullptr ? context->piece_paths.size() : 0;
}

const char* tolvane_last_piece_path(const tolvane_context* context, size_t index) noexcept {
    if (context == nullptr || index >= context->piece_paths.size()) {
        return nullptr;
    }
    return context->piece_paths[index].c_str();
}

uint64_t tolvane_last_piece_size(const tolvane_context* context) noexcept {
    return context != nullptr ? context->piece_size : 0;
}

tolvane_status tolvane_info(tolvane_context* context, const tolvane_options* given,
                            tolvane_report** report) noexcept {
    return on_context(context, given, [&](const tolvane_options& options) {
        if (!options.update_image || report == nullptr) {
            return misused(context, "info needs an update image and a place for the report");
        }
        *report = nullptr;
        auto done = tolvane::info({.update_image = *options.update_image,
                                   .report_unreadable = options.report_unreadable,
                                   .cancel = &context->cancel},
                                  sink_for(context));
        if (done) {
            std::vector<tolvane::ImageInfo> one;
            one.push_back(std::move(*done));
            *report = report_of(std::move(one), false);
        }
        return finish(context, done);
    });
}

tolvane_status tolvane_pack_args(tolvane_context* context, const tolvane_options* given) noexcept {
    return on_context(context, given, [&](const tolvane_options& options) {
        context->pack_args.clear();
        if (!options.update_image) {
            return misused(context, "pack_args needs an update image");
        }
        auto words = tolvane::pack_args(*options.update_image);
        if (words) {
            context->pack_args = *words;
        }
        return finish(context, words);
    });
}

size_t tolvane_last_pack_arg_count(const tolvane_context* context) noexcept {
    return context != nullptr ? context->pack_args.size() : 0;
}

const char* tolvane_last_pack_arg(const tolvane_context* context, size_t index) noexcept {
    if (context == nullptr || index >= context->pack_args.size()) {
        return nullptr;
    }
    return context->pack_args[index].c_str();
}

tolvane_status tolvane_verify(tolvane_context* context, const tolvane_options* given,
                              const char* const* images, size_t count,
                              tolvane_report** report) noexcept {
    return on_context(context, given, [&](const tolvane_options& options) {
        if ((images == nullptr && count > 0) || report == nullptr) {
            return misused(context, "verify needs the images and a place for the reports");
        }
        *report = nullptr;
        tolvane::VerifyOptions verifying{.jobs = options.jobs, .cancel = &context->cancel};
        for (size_t i = 0; i < count; ++i) {
            if (images[i] == nullptr) {
                return misused(context, "verify needs a path for every image");
            }
            verifying.images.emplace_back(images[i]);
        }
        auto done = tolvane::verify(verifying, sink_for(context));
        if (done) {
            *report = report_of(std::move(*done), true);
        }
        return finish(context, done);
    });
}

tolvane_status tolvane_inspect_head(tolvane_context* context, const tolvane_options* given,
                                    const uint8_t* bytes, size_t size, uint64_t file_size,
                                    tolvane_report** report) noexcept {
    return on_context(context, given, [&](const tolvane_options& /*options*/) {
        if ((bytes == nullptr && size > 0) || report == nullptr) {
            return misused(context, "inspecting a head needs its bytes and a place for the report");
        }
        std::vector<tolvane::ImageInfo> one;
        one.push_back(tolvane::inspect_head({bytes, size}, file_size));
        *report = report_of(std::move(one), false);
        record_success(context);
        return TOLVANE_OK;
    });
}

const char* tolvane_report_json(const tolvane_report* report) noexcept {
    return report != nullptr ? report->json.c_str() : "";
}

int tolvane_report_sound(const tolvane_report* report) noexcept {
    if (report == nullptr) {
        return 0;
    }
    for (const tolvane_image& image : report->images) {
        if (!image.info.sound()) {
            return 0;
        }
    }
    return 1;
}

size_t tolvane_report_count(const tolvane_report* report) noexcept {
    return report != nullptr ? report->images.size() : 0;
}

const tolvane_image* tolvane_report_image(const tolvane_report* report, size_t index) noexcept {
    return report != nullptr && index < report->images.size() ? &report->images[index] : nullptr;
}

void tolvane_report_free(tolvane_report* report) noexcept {
    delete report;
}

tolvane_status tolvane_image_get_string(const tolvane_image* image, tolvane_field field,
                                        const char** value) noexcept {
    return get_field(image, field, FieldType::string, value);
}

tolvane_status tolvane_image_get_u64(const tolvane_image* image, tolvane_field field,
                                     uint64_t* value) noexcept {
    return get_field(image, field, FieldType::u64, value);
}

tolvane_status tolvane_image_get_i64(const tolvane_image* image, tolvane_field field,
                                     int64_t* value) noexcept {
    return get_field(image, field, FieldType::i64, value);
}

tolvane_status tolvane_image_get_bool(const tolvane_image* image, tolvane_field field,
                                      int* value) noexcept {
    return get_field(image, field, FieldType::boolean, value);
}

tolvane_digest_check tolvane_image_md5(const tolvane_image* image) noexcept {
    if (image == nullptr) {
        return TOLVANE_DIGEST_UNCHECKED;
    }
    switch (image->info.md5) {
        case tolvane::DigestCheck::ok:
            return TOLVANE_DIGEST_OK;
        case tolvane::DigestCheck::mismatch:
            return TOLVANE_DIGEST_MISMATCH;
        case tolvane::DigestCheck::unchecked:
            break;
    }
    return TOLVANE_DIGEST_UNCHECKED;
}

size_t tolvane_image_problem_count(const tolvane_image* image) noexcept {
    return image != nullptr ? image->info.problems.size() : 0;
}

const char* tolvane_image_problem(const tolvane_image* image, size_t index) noexcept {
    return image != nullptr && index < image->info.problems.size()
               ? image->info.problems[index].c_str()
               : nullptr;
}

void tolvane_install_interrupt_cleanup(void) noexcept {
    tolvane::install_interrupt_cleanup();
}

const char* tolvane_version(void) noexcept {
    return tolvane::version();
}

int tolvane_version_number(void) noexcept {
    return TOLVANE_VERSION_NUMBER;
}

}  // extern "C"
