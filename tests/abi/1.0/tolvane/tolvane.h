/* SPDX-License-Identifier: MIT */
/* tolvane.h as 1.0 installed it, before the calls took an options object (for tests/abi_test.sh). */
/* libtolvane's C interface, for other languages: make (pack), take apart (unpack) and inspect
 * (info) update images. Every call takes a context; a call that fails returns a status other
 * than TOLVANE_OK and leaves its one line in tolvane_message(). Strings are UTF-8 paths as the
 * command line takes them. A context serves one call at a time; tolvane_cancel may be called
 * from any thread. */
#ifndef TOLVANE_TOLVANE_H
#define TOLVANE_TOLVANE_H

#include <stddef.h>
#include <stdint.h>

#include "tolvane/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tolvane_status {
    TOLVANE_OK = 0,
    TOLVANE_FAILED = 1,           /* the call could not do its job; see tolvane_message */
    TOLVANE_CANCELLED = 2,        /* stopped by tolvane_cancel; no file was left behind */
    TOLVANE_INVALID_ARGUMENT = 3, /* a null pointer or a malformed value; see tolvane_message */
} tolvane_status;

typedef enum tolvane_command {
    TOLVANE_COMMAND_PACK = 0,
    TOLVANE_COMMAND_UNPACK = 1,
    TOLVANE_COMMAND_INFO = 2,
    TOLVANE_COMMAND_VERIFY = 3,
} tolvane_command;

typedef enum tolvane_step {
    TOLVANE_STEP_START = 0,
    TOLVANE_STEP_WRITING_HEAD = 1,
    TOLVANE_STEP_WRITING_FILE = 2, /* path, total */
    TOLVANE_STEP_DIGESTING = 3,    /* path, total */
    TOLVANE_STEP_PROGRESS = 4,     /* path, done of total */
    TOLVANE_STEP_OK = 5,           /* path */
    TOLVANE_STEP_CHECKED = 6,      /* verify: path, the done-th image of total */
} tolvane_step;

typedef struct tolvane_event {
    tolvane_command command;
    tolvane_step step;
    const char* path; /* "" when the step names none; valid during the callback only */
    uint64_t done;
    uint64_t total;
} tolvane_event;

/* Called on the calling thread, in order. */
typedef void (*tolvane_event_callback)(const tolvane_event* event, void* user_data);

typedef struct tolvane_context tolvane_context;
typedef struct tolvane_report tolvane_report;

/* NULL when out of memory. */
TOLVANE_API tolvane_context* tolvane_context_new(void);
TOLVANE_API void tolvane_context_free(tolvane_context* context);

/* NULL callback: no events. */
TOLVANE_API void tolvane_set_event_callback(tolvane_context* context,
                                            tolvane_event_callback callback, void* user_data);

/* Stops the context's running call at its next piece, or its next call if none runs. The
 * request is used up when a call returns. */
TOLVANE_API void tolvane_cancel(tolvane_context* context);

/* The line of the last failure; "" after a success. Valid until the next call. */
TOLVANE_API const char* tolvane_message(const tolvane_context* context);

/* release_time: "YYYY-MM-DDTHH:MM:SS", or NULL for the local clock. After TOLVANE_OK,
 * tolvane_last_digest gives the trailer written. */
TOLVANE_API tolvane_status tolvane_pack(tolvane_context* context, const char* chip,
                                        const char* loader, const char* os_image,
                                        const char* output, int non_android_os,
                                        const char* release_time);
TOLVANE_API const char* tolvane_last_digest(const tolvane_context* context);

/* Writes boot.bin, firmware.img and md5.bin into the directory output. */
TOLVANE_API tolvane_status tolvane_unpack(tolvane_context* context, const char* update_image,
                                          const char* output);

/* On TOLVANE_OK *report holds the report, to be freed with tolvane_report_free. An image that is
 * not sound is a report, not a failure. */
TOLVANE_API tolvane_status tolvane_info(tolvane_context* context, const char* update_image,
                                        tolvane_report** report);
/* Checks count images, jobs at a time (0: one a processor). On TOLVANE_OK *report holds the
 * reports of all of them: tolvane_report_json gives a JSON array of info's objects in the
 * order given, tolvane_report_sound is 1 when every image is sound. The only failure is a
 * cancelled call. */
TOLVANE_API tolvane_status tolvane_verify(tolvane_context* context, const char* const* images,
                                          size_t count, unsigned jobs, tolvane_report** report);

/* The head and layout of an image held elsewhere: its first size bytes (at least the 102 of
 * the head) and the size of the whole image. The report's digest is unchecked. */
TOLVANE_API tolvane_status tolvane_inspect_head(tolvane_context* context, const uint8_t* bytes,
                                                size_t size, uint64_t file_size,
                                                tolvane_report** report);
/* The report as `tolvane info --json` prints it. Valid until tolvane_report_free. */
TOLVANE_API const char* tolvane_report_json(const tolvane_report* report);
/* 1 when the head meets the layout rules and no digest disagrees with the trailer. */
TOLVANE_API int tolvane_report_sound(const tolvane_report* report);
TOLVANE_API void tolvane_report_free(tolvane_report* report);

/* "1.1" */
TOLVANE_API const char* tolvane_version(void);

#ifdef __cplusplus
}
#endif

#endif
