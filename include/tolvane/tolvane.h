// SPDX-License-Identifier: MIT
/* libtolvane's C interface, for other languages: make (pack), take apart (unpack) and inspect
 * (info, verify) update images.
 *
 * Every call takes a context and an options object (see tolvane_options_new); a new option is
 * a new TOLVANE_OPT_ key, never a new function. A call that fails returns a status other than
 * TOLVANE_OK and leaves its one line in tolvane_message(), its cause in tolvane_last_cause()
 * and the system's error number, where there is one, in tolvane_last_errno(): a program acts
 * on the cause, never on the text of the line. Strings are UTF-8 paths as the command line
 * takes them. A context serves one call at a time; tolvane_cancel may be called from any
 * thread. */
#ifndef TOLVANE_TOLVANE_H
#define TOLVANE_TOLVANE_H

#include <stddef.h>
#include <stdint.h>

#include "tolvane/export.h"

/* No call throws: to a C++ program each is noexcept. */
#ifdef __cplusplus
#define TOLVANE_NOEXCEPT noexcept
#else
#define TOLVANE_NOEXCEPT
#endif

/* The version of these headers; tolvane_version_number() gives the library's. */
#define TOLVANE_VERSION_MAJOR 1
#define TOLVANE_VERSION_MINOR 2
#define TOLVANE_VERSION_PATCH 0
#define TOLVANE_VERSION_NUMBER \
    (TOLVANE_VERSION_MAJOR * 10000 + TOLVANE_VERSION_MINOR * 100 + TOLVANE_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tolvane_status {
    TOLVANE_OK = 0,
    TOLVANE_FAILED = 1,           /* the call could not do its job; see tolvane_last_cause */
    TOLVANE_CANCELLED = 2,        /* stopped by tolvane_cancel; no file was left behind */
    TOLVANE_INVALID_ARGUMENT = 3, /* the interface misused: a null pointer, a missing option,
                                     options that contradict; see tolvane_message. A value
                                     the call cannot take (an unknown chip, a malformed time,
                                     an unknown piece) is TOLVANE_FAILED with
                                     TOLVANE_E_INVALID_ARGUMENT */
    /* Only the option setters and the report getters answer these, never a call: */
    TOLVANE_UNKNOWN_KEY = 4, /* an option or report field this library does not know */
    TOLVANE_WRONG_TYPE = 5,  /* an option or field of another type than the one asked */
    TOLVANE_ABSENT = 6,      /* a report field the image has no value for */
} tolvane_status;

/* Why a call failed. */
typedef enum tolvane_cause {
    TOLVANE_E_NONE = 0,             /* the last call succeeded */
    TOLVANE_E_OTHER = 1,            /* none of those below */
    TOLVANE_E_NOT_FOUND = 2,        /* an input, or the output's directory, does not exist */
    TOLVANE_E_NOT_AN_IMAGE = 3,     /* not an update image, or its sizes are impossible */
    TOLVANE_E_SAME_FILE = 4,        /* an output is one of the inputs */
    TOLVANE_E_NO_ROOM = 5,          /* a full disk, a file-size limit */
    TOLVANE_E_IO = 6,               /* the system refused a read, a write, an open */
    TOLVANE_E_CANCELLED = 7,        /* tolvane_cancel */
    TOLVANE_E_INVALID_ARGUMENT = 8, /* an unknown chip, a malformed time, an input that is
                                       not a regular file; and every TOLVANE_INVALID_ARGUMENT */
    TOLVANE_E_PERMISSION = 9,       /* the system or a directory's rules refuse the access */
    TOLVANE_E_NOT_A_DIRECTORY = 10, /* unpack's output is not a directory */
} tolvane_cause;

/* The keys of an options object, with the type each takes. A call reads the keys it uses and
 * ignores the others, so one object can serve several calls. */
typedef enum tolvane_option {
    TOLVANE_OPT_CHIP = 1,               /* string: pack's chip name, "QV86" */
    TOLVANE_OPT_LOADER = 2,             /* string or descriptor: pack's loader */
    TOLVANE_OPT_OS_IMAGE = 3,           /* string or descriptor: pack's OS image */
    TOLVANE_OPT_OUTPUT = 4,             /* string: the image pack and repack write or the piece
                                           extract writes ("-": standard output), or unpack's
                                           directory */
    TOLVANE_OPT_UPDATE_IMAGE = 5,       /* string or descriptor: the image unpack, repack, extract
                                           and info read */
    TOLVANE_OPT_NON_ANDROID_OS = 6,     /* bool: pack, the OS image is not an Android package */
    TOLVANE_OPT_FORCE = 7,              /* bool: pack, repack and extract write to standard
                                           output even when it is a terminal */
    TOLVANE_OPT_SYNC = 8,               /* bool: pack, unpack, repack and extract flush their
                                           outputs to the device before they succeed */
    TOLVANE_OPT_RELEASE_TIME = 9,       /* string: pack, "YYYY-MM-DDTHH:MM:SS"; unset: the clock */
    TOLVANE_OPT_JOBS = 10,              /* u64: verify's images at a time; 0 (the default): one a
                                           processor */
    TOLVANE_OPT_ANDROID_OS = 11,        /* bool: repack, the OS type becomes Android (with
                                           NON_ANDROID_OS it becomes the other; neither: kept) */
    TOLVANE_OPT_PIECE = 12,             /* string: extract's piece, "loader", "os_image" or
                                           "trailer" */
    TOLVANE_OPT_ACCEPT_MISMATCH = 13,   /* bool: repack reseals, and extract takes a piece of an
                                         image read whole, whose MD5 digest does not match its
                                         trailer (refused otherwise) */
    TOLVANE_OPT_REPORT_UNREADABLE = 14, /* bool: info gives an image that cannot be read as a
                                       report, as verify does (not well formed, its one problem
                                       the line, TOLVANE_FIELD_UNREADABLE the reason), where it
                                       fails otherwise; info --json prints that report */
    TOLVANE_OPT_RELEASE_EPOCH = 15,     /* u64: pack and repack, the packing time as seconds since
                                           1970-01-01T00:00:00 UTC, up to the end of year 9999, in
                                           place of RELEASE_TIME: the value of SOURCE_DATE_EPOCH,
                                           which the library never reads itself */
} tolvane_option;

typedef enum tolvane_command {
    TOLVANE_COMMAND_PACK = 0,
    TOLVANE_COMMAND_UNPACK = 1,
    TOLVANE_COMMAND_INFO = 2,
    TOLVANE_COMMAND_VERIFY = 3,
    TOLVANE_COMMAND_REPACK = 4,
    TOLVANE_COMMAND_EXTRACT = 5,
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
typedef struct tolvane_options tolvane_options;
typedef struct tolvane_report tolvane_report;
typedef struct tolvane_image tolvane_image;

/* NULL when out of memory. */
TOLVANE_API tolvane_context* tolvane_context_new(void) TOLVANE_NOEXCEPT;
TOLVANE_API void tolvane_context_free(tolvane_context* context) TOLVANE_NOEXCEPT;

/* NULL callback: no events. */
TOLVANE_API void tolvane_set_event_callback(tolvane_context* context,
                                            tolvane_event_callback callback,
                                            void* user_data) TOLVANE_NOEXCEPT;

/* Stops the context's running call at its next piece, or its next call if none runs. The
 * request is used up when any call on the context returns, whatever its status: also
 * tolvane_inspect_head and a call refused for an invalid argument. */
TOLVANE_API void tolvane_cancel(tolvane_context* context) TOLVANE_NOEXCEPT;

/* The line of the last failure; "" after a success. Valid until the next call. */
TOLVANE_API const char* tolvane_message(const tolvane_context* context) TOLVANE_NOEXCEPT;
/* The cause of the last failure; TOLVANE_E_NONE after a success. */
TOLVANE_API tolvane_cause tolvane_last_cause(const tolvane_context* context) TOLVANE_NOEXCEPT;
/* The system's error number (errno) behind the last failure; 0 when it had none. */
TOLVANE_API int tolvane_last_errno(const tolvane_context* context) TOLVANE_NOEXCEPT;
/* "not_found", "no_room", ...: the cause's name without the TOLVANE_E_ prefix, lowercase. */
TOLVANE_API const char* tolvane_cause_name(tolvane_cause cause) TOLVANE_NOEXCEPT;

/* An empty set of options; NULL when out of memory. A NULL options pointer given to a call
 * reads as an empty set. */
TOLVANE_API tolvane_options* tolvane_options_new(void) TOLVANE_NOEXCEPT;
TOLVANE_API void tolvane_options_free(tolvane_options* options) TOLVANE_NOEXCEPT;
/* Each returns TOLVANE_UNKNOWN_KEY for a key it does not know, TOLVANE_WRONG_TYPE for a key
 * of another type, TOLVANE_INVALID_ARGUMENT for a NULL options object, a jobs count over
 * UINT_MAX or a descriptor that is not open. A NULL string unsets the key. The string is
 * copied. */
TOLVANE_API tolvane_status tolvane_options_set_string(tolvane_options* options, tolvane_option key,
                                                      const char* value) TOLVANE_NOEXCEPT;
TOLVANE_API tolvane_status tolvane_options_set_bool(tolvane_options* options, tolvane_option key,
                                                    int value) TOLVANE_NOEXCEPT;
TOLVANE_API tolvane_status tolvane_options_set_u64(tolvane_options* options, tolvane_option key,
                                                   uint64_t value) TOLVANE_NOEXCEPT;
/* An input already open (or received over a socket): the call reads the file it refers to
 * from its start, as /dev/fd/N, and leaves the descriptor open. The caller keeps it open until
 * the call returns. Lines name the input /dev/fd/N. */
TOLVANE_API tolvane_status tolvane_options_set_fd(tolvane_options* options, tolvane_option key,
                                                  int fd) TOLVANE_NOEXCEPT;

/* Needs CHIP, LOADER, OS_IMAGE and OUTPUT. After TOLVANE_OK, tolvane_last_digest gives the
 * trailer written and tolvane_last_image_size the bytes of the image (head, loader, OS image
 * and trailer). */
TOLVANE_API tolvane_status tolvane_pack(tolvane_context* context,
                                        const tolvane_options* options) TOLVANE_NOEXCEPT;
TOLVANE_API const char* tolvane_last_digest(const tolvane_context* context) TOLVANE_NOEXCEPT;
TOLVANE_API uint64_t tolvane_last_image_size(const tolvane_context* context) TOLVANE_NOEXCEPT;

/* Needs UPDATE_IMAGE and OUTPUT, an existing directory; writes boot.bin, firmware.img and
 * md5.bin there. After TOLVANE_OK, tolvane_last_piece_path gives the three files written,
 * named as the lines name them ("out/boot.bin"): the loader's, the OS image's, the
 * trailer's. */
TOLVANE_API tolvane_status tolvane_unpack(tolvane_context* context,
                                          const tolvane_options* options) TOLVANE_NOEXCEPT;

/* Needs UPDATE_IMAGE and OUTPUT (which may be UPDATE_IMAGE itself). CHIP, RELEASE_TIME and
 * NON_ANDROID_OS or ANDROID_OS, when set, change those head fields; the rest is kept. After
 * TOLVANE_OK, tolvane_last_digest and tolvane_last_image_size give the image's trailer and
 * size. */
TOLVANE_API tolvane_status tolvane_repack(tolvane_context* context,
                                          const tolvane_options* options) TOLVANE_NOEXCEPT;

/* Needs UPDATE_IMAGE, PIECE and OUTPUT ("-": standard output, with FORCE even a terminal).
 * After TOLVANE_OK, tolvane_last_piece_path gives OUTPUT and tolvane_last_piece_size the
 * bytes of the piece written. */
TOLVANE_API tolvane_status tolvane_extract(tolvane_context* context,
                                           const tolvane_options* options) TOLVANE_NOEXCEPT;
/* The files the last unpack or extract on the context wrote: 3 after an unpack, 1 after an
 * extract, 0 after one that failed. */
TOLVANE_API size_t tolvane_last_piece_path_count(const tolvane_context* context) TOLVANE_NOEXCEPT;
/* NULL past the end. Valid until the next tolvane_unpack or tolvane_extract on the context. */
TOLVANE_API const char* tolvane_last_piece_path(const tolvane_context* context,
                                                size_t index) TOLVANE_NOEXCEPT;
/* The bytes of the piece the last extract on the context wrote; 0 after any other unpack or
 * extract, and after one that failed. */
TOLVANE_API uint64_t tolvane_last_piece_size(const tolvane_context* context) TOLVANE_NOEXCEPT;

/* Needs UPDATE_IMAGE. After TOLVANE_OK, tolvane_last_pack_arg gives the pack options that
 * rebuild the image from its unpacked pieces, word by word, as info --pack_args prints them
 * ("--chip", "QV86", "--release_time", ...): tolvane_last_pack_arg_count words. An image that
 * pack would not write fails with TOLVANE_E_NOT_AN_IMAGE and the line that says why. */
TOLVANE_API tolvane_status tolvane_pack_args(tolvane_context* context,
                                             const tolvane_options* options) TOLVANE_NOEXCEPT;
TOLVANE_API size_t tolvane_last_pack_arg_count(const tolvane_context* context) TOLVANE_NOEXCEPT;
/* NULL past the end. Valid until the next tolvane_pack_args on the context. */
TOLVANE_API const char* tolvane_last_pack_arg(const tolvane_context* context,
                                              size_t index) TOLVANE_NOEXCEPT;

/* Needs UPDATE_IMAGE. On TOLVANE_OK *report holds the report of one image, to be freed with
 * tolvane_report_free. An image that is not sound is a report, not a failure. */
TOLVANE_API tolvane_status tolvane_info(tolvane_context* context, const tolvane_options* options,
                                        tolvane_report** report) TOLVANE_NOEXCEPT;
/* Checks count images, JOBS at a time. On TOLVANE_OK *report holds one image per path in the
 * order given: tolvane_report_json gives a JSON array of info's objects, tolvane_report_sound
 * is 1 when every image is sound. The only failure is a cancelled call. */
TOLVANE_API tolvane_status tolvane_verify(tolvane_context* context, const tolvane_options* options,
                                          const char* const* images, size_t count,
                                          tolvane_report** report) TOLVANE_NOEXCEPT;

/* The head and layout of an image held elsewhere: its first size bytes (at least the 102 of
 * the head) and the size of the whole image. The report's digest is unchecked. No option is
 * read today. */
TOLVANE_API tolvane_status tolvane_inspect_head(tolvane_context* context,
                                                const tolvane_options* options,
                                                const uint8_t* bytes, size_t size,
                                                uint64_t file_size,
                                                tolvane_report** report) TOLVANE_NOEXCEPT;

/* The report as `tolvane info --json` prints it (verify: an array of those). Valid until
 * tolvane_report_free. */
TOLVANE_API const char* tolvane_report_json(const tolvane_report* report) TOLVANE_NOEXCEPT;
/* 1 when every image meets the layout rules and no digest disagrees with its trailer. */
TOLVANE_API int tolvane_report_sound(const tolvane_report* report) TOLVANE_NOEXCEPT;
/* The images of the report: 1 for info and inspect_head, one per path for verify. */
TOLVANE_API size_t tolvane_report_count(const tolvane_report* report) TOLVANE_NOEXCEPT;
/* NULL past the end. Valid until tolvane_report_free. */
TOLVANE_API const tolvane_image* tolvane_report_image(const tolvane_report* report,
                                                      size_t index) TOLVANE_NOEXCEPT;
TOLVANE_API void tolvane_report_free(tolvane_report* report) TOLVANE_NOEXCEPT;

/* The fields of an image's report, named and typed as info --json gives them. */
typedef enum tolvane_field {
    /* strings */
    TOLVANE_FIELD_FILE = 1,
    TOLVANE_FIELD_COMPRESSION = 2,  /* "none", "gzip", "xz", "zstd", "bzip2", "lz4" or "lzma" */
    TOLVANE_FIELD_TAG = 3,          /* the four tag bytes, unprintable ones as \xNN */
    TOLVANE_FIELD_RELEASE_TIME = 4, /* "YYYY-MM-DDTHH:MM:SS" */
    TOLVANE_FIELD_CHIP_NAME = 5,    /* absent for a code no chip name gives */
    TOLVANE_FIELD_UNREADABLE = 6,   /* verify: why the file could not be read; absent if it was */
    /* unsigned integers */
    TOLVANE_FIELD_FILE_SIZE = 20,       /* absent when the file could not be opened */
    TOLVANE_FIELD_COMPRESSED_SIZE = 21, /* the bytes read, for a compressed image */
    TOLVANE_FIELD_HEAD_SIZE = 22,
    TOLVANE_FIELD_VERSION = 23,
    TOLVANE_FIELD_LOADER_OFFSET = 24,
    TOLVANE_FIELD_LOADER_SIZE = 25,
    TOLVANE_FIELD_OS_IMAGE_OFFSET = 26,
    TOLVANE_FIELD_OS_IMAGE_SIZE = 27, /* low and high halves joined */
    TOLVANE_FIELD_OS_SIZE_MIB = 28,
    /* signed integers */
    TOLVANE_FIELD_CHIP = 40,
    TOLVANE_FIELD_OS_TYPE = 41,
    TOLVANE_FIELD_TRAILER_SIZE = 42, /* absent when out of range */
    /* booleans, 0 or 1 */
    TOLVANE_FIELD_HIGH_MARK = 60,
    TOLVANE_FIELD_WELL_FORMED = 61, /* the head meets the layout rules */
    TOLVANE_FIELD_SOUND = 62,       /* well formed, and no digest disagrees with the trailer */
} tolvane_field;

typedef enum tolvane_digest_check {
    TOLVANE_DIGEST_OK = 0,
    TOLVANE_DIGEST_MISMATCH = 1,
    TOLVANE_DIGEST_UNCHECKED = 2,
} tolvane_digest_check;

/* Each returns TOLVANE_OK with *value set, TOLVANE_ABSENT for a field the image has no value
 * for (a head field of a file shorter than a head), TOLVANE_UNKNOWN_KEY, TOLVANE_WRONG_TYPE, or
 * TOLVANE_INVALID_ARGUMENT for a NULL pointer. Strings are valid until tolvane_report_free. */
TOLVANE_API tolvane_status tolvane_image_get_string(const tolvane_image* image, tolvane_field field,
                                                    const char** value) TOLVANE_NOEXCEPT;
TOLVANE_API tolvane_status tolvane_image_get_u64(const tolvane_image* image, tolvane_field field,
                                                 uint64_t* value) TOLVANE_NOEXCEPT;
TOLVANE_API tolvane_status tolvane_image_get_i64(const tolvane_image* image, tolvane_field field,
                                                 int64_t* value) TOLVANE_NOEXCEPT;
TOLVANE_API tolvane_status tolvane_image_get_bool(const tolvane_image* image, tolvane_field field,
                                                  int* value) TOLVANE_NOEXCEPT;
TOLVANE_API tolvane_digest_check tolvane_image_md5(const tolvane_image* image) TOLVANE_NOEXCEPT;
/* The layout rules the head breaks and a digest that disagrees, one by one, worded as info
 * words them; NULL past the end. */
TOLVANE_API size_t tolvane_image_problem_count(const tolvane_image* image) TOLVANE_NOEXCEPT;
TOLVANE_API const char* tolvane_image_problem(const tolvane_image* image,
                                              size_t index) TOLVANE_NOEXCEPT;

/* For a program that owns its process, as the command line does; a library or plug-in leaves it
 * to the program it runs in, and a Python program cancels the call on Ctrl-C instead. Installs
 * handlers that, on SIGINT, SIGTERM, SIGHUP and the other signals that end a process, remove
 * the temporaries of the outputs being written and then end the process as the signal would;
 * without them an interrupted call leaves hidden temporaries beside its outputs for the next
 * run to sweep. On Windows, Ctrl-C, Ctrl-Break and closing the console likewise. */
TOLVANE_API void tolvane_install_interrupt_cleanup(void) TOLVANE_NOEXCEPT;

/* The library's version as text, as tolvane --version shows it. */
TOLVANE_API const char* tolvane_version(void) TOLVANE_NOEXCEPT;
/* The library's TOLVANE_VERSION_NUMBER, to compare with the headers a program was built with. */
TOLVANE_API int tolvane_version_number(void) TOLVANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
