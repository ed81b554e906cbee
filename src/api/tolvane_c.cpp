// The C interface over the C++ calls. Nothing here throws into C: allocation failure ends the
// process as it does in the rest of the library.
#include "tolvane/tolvane.h"

#include <atomic>
#include <new>
#include <string>

#include "format/release_time.hpp"
#include "tolvane/tolvane.hpp"

struct tolvane_context {
    tolvane_event_callback callback = nullptr;
    void* user_data = nullptr;
    std::atomic<bool> cancel{false};
    std::string message;
    std::string digest;
};

struct tolvane_report {
    bool sound = false;
    std::string json;
};

namespace {

tolvane::EventSink sink_for(tolvane_context* context) {
    if (context->callback == nullptr) {
        return {};
    }
    return [context](const tolvane::Event& event) {
        const std::string path(event.path);
        const tolvane_event c_event{static_cast<tolvane_command>(event.command),
                                    static_cast<tolvane_step>(event.step), path.c_str(), event.done,
                                    event.total};
        context->callback(&c_event, context->user_data);
    };
}

tolvane_status invalid(tolvane_context* context, std::string line) {
    if (context != nullptr) {
        context->message = std::move(line);
    }
    return TOLVANE_INVALID_ARGUMENT;
}

// Records how the call ended and uses up a cancel request.
template <class T>
tolvane_status finish(tolvane_context* context, const std::expected<T, tolvane::Failure>& done) {
    context->cancel.store(false);
    if (done) {
        context->message.clear();
        return TOLVANE_OK;
    }
    context->message = done.error().line;
    return done.error().status == tolvane::Status::cancelled ? TOLVANE_CANCELLED : TOLVANE_FAILED;
}

}  // namespace

extern "C" {

tolvane_context* tolvane_context_new(void) {
    return new (std::nothrow) tolvane_context;
}

void tolvane_context_free(tolvane_context* context) {
    delete context;
}

void tolvane_set_event_callback(tolvane_context* context, tolvane_event_callback callback,
                                void* user_data) {
    if (context != nullptr) {
        context->callback = callback;
        context->user_data = user_data;
    }
}

void tolvane_cancel(tolvane_context* context) {
    if (context != nullptr) {
        context->cancel.store(true);
    }
}

const char* tolvane_message(const tolvane_context* context) {
    return context != nullptr ? context->message.c_str() : "no context";
}

tolvane_status tolvane_pack(tolvane_context* context, const char* chip, const char* loader,
                            const char* os_image, const char* output, int non_android_os,
                            const char* release_time) {
    if (context == nullptr || chip == nullptr || loader == nullptr || os_image == nullptr ||
        output == nullptr) {
        return invalid(context, "pack needs a chip, a loader, an OS image and an output");
    }
    tolvane::PackOptions options{
        .chip = {chip},
        .loader = loader,
        .os_image = os_image,
        .output = output,
        .non_android_os = non_android_os != 0,
        .release_time = std::nullopt,
        .cancel = &context->cancel,
    };
    if (release_time != nullptr) {
        options.release_time = tolvane::parse_release_time(release_time);
        if (!options.release_time) {
            return invalid(context, std::string("invalid time '") + release_time +
                                        "': expected YYYY-MM-DDTHH:MM:SS");
        }
    }
    context->digest.clear();
    const auto done = tolvane::pack(options, sink_for(context));
    if (done) {
        context->digest = done->md5;
    }
    return finish(context, done);
}

const char* tolvane_last_digest(const tolvane_context* context) {
    return context != nullptr ? context->digest.c_str() : "";
}

tolvane_status tolvane_unpack(tolvane_context* context, const char* update_image,
                              const char* output) {
    if (context == nullptr || update_image == nullptr || output == nullptr) {
        return invalid(context, "unpack needs an update image and an output directory");
    }
    const tolvane::UnpackOptions options{
        .update_image = update_image, .output = output, .cancel = &context->cancel};
    return finish(context, tolvane::unpack(options, sink_for(context)));
}

tolvane_status tolvane_info(tolvane_context* context, const char* update_image,
                            tolvane_report** info) {
    if (context == nullptr || update_image == nullptr || info == nullptr) {
        return invalid(context, "info needs an update image and a place for the report");
    }
    *info = nullptr;
    const tolvane::InfoOptions options{
        .update_image = update_image, .json = false, .cancel = &context->cancel};
    auto done = tolvane::info(options, sink_for(context));
    if (done) {
        *info = new tolvane_report{done->sound(), tolvane::info_json(*done)};
    }
    return finish(context, done);
}

tolvane_status tolvane_verify(tolvane_context* context, const char* const* images, size_t count,
                              unsigned jobs, tolvane_report** report) {
    if (context == nullptr || (images == nullptr && count > 0) || report == nullptr) {
        return invalid(context, "verify needs the images and a place for the reports");
    }
    *report = nullptr;
    tolvane::VerifyOptions options{.jobs = jobs, .cancel = &context->cancel};
    for (size_t i = 0; i < count; ++i) {
        if (images[i] == nullptr) {
            return invalid(context, "verify needs a path for every image");
        }
        options.images.emplace_back(images[i]);
    }
    const auto done = tolvane::verify(options, sink_for(context));
    if (done) {
        bool sound = true;
        std::string json = "[";
        for (const tolvane::ImageInfo& info : *done) {
            sound = sound && info.sound();
            json += (json.size() > 1 ? ", " : "") + tolvane::info_json(info);
        }
        *report = new tolvane_report{sound, json + "]"};
    }
    return finish(context, done);
}

tolvane_status tolvane_inspect_head(tolvane_context* context, const uint8_t* bytes, size_t size,
                                    uint64_t file_size, tolvane_report** report) {
    if (context == nullptr || (bytes == nullptr && size > 0) || report == nullptr) {
        return invalid(context, "inspecting a head needs its bytes and a place for the report");
    }
    const tolvane::ImageInfo info = tolvane::inspect_head({bytes, size}, file_size);
    *report = new tolvane_report{info.sound(), tolvane::info_json(info)};
    context->message.clear();
    return TOLVANE_OK;
}

const char* tolvane_report_json(const tolvane_report* info) {
    return info != nullptr ? info->json.c_str() : "";
}

int tolvane_report_sound(const tolvane_report* info) {
    return info != nullptr && info->sound ? 1 : 0;
}

void tolvane_report_free(tolvane_report* info) {
    delete info;
}

const char* tolvane_version(void) {
    return tolvane::version();
}

}  // extern "C"
