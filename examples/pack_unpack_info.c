// SPDX-License-Identifier: MIT
/* Packs an update image from a loader and an OS image, takes it apart again and inspects it,
 * through libtolvane's C interface: pack_unpack_info_c LOADER OS_IMAGE WORK_DIRECTORY */
#include <tolvane/tolvane.h>

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

// Runs pack, unpack and info in turn on one context and one options object, each step reading what
// the one before wrote. A step that fails prints its cause through failed() and jumps to the
// shared clean-up, so later steps never run on missing output. This callback prints a line for
// each file pack writes and ignores the other steps.
static void show(const tolvane_event* event, void* user_data) {
    (void)user_data;
    if (event->step == TOLVANE_STEP_WRITING_FILE) {
        printf("writing %s (%" PRIu64 " bytes)\n", event->path, event->total);
    }
}

// Call this before anything else runs on the context, since the message lasts only until the next
// call. The result is the exit status, so callers can assign it directly.
static int failed(const char* step, const tolvane_context* context) {
    /* The cause is what a program acts on; the line is for people. */
    printf("%s failed (%s, errno %d): %s\n", step, tolvane_cause_name(tolvane_last_cause(context)),
           tolvane_last_errno(context), tolvane_message(context));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s LOADER OS_IMAGE WORK_DIRECTORY\n", argv[0]);
        return 2;
    }
    char image[4096], out[4096];
    snprintf(image, sizeof image, "%s/update.img", argv[3]);
    snprintf(out, sizeof out, "%s/out", argv[3]);
    // unpack needs an existing directory, so one left by an earlier run is accepted. Nothing is
    // allocated yet, which is why this path may return without going to done.
    if (mkdir(out, 0777) != 0 && errno != EEXIST) {
        perror(out);
        return 1;
    }
    tolvane_context* context = tolvane_context_new();
    tolvane_options* options = tolvane_options_new();
    tolvane_set_event_callback(context, show, NULL);
    tolvane_options_set_string(options, TOLVANE_OPT_CHIP, "QV86");
    tolvane_options_set_string(options, TOLVANE_OPT_LOADER, argv[1]);
    tolvane_options_set_string(options, TOLVANE_OPT_OS_IMAGE, argv[2]);
    tolvane_options_set_string(options, TOLVANE_OPT_OUTPUT, image);
    int status = 0;
    if (tolvane_pack(context, options) != TOLVANE_OK) {
        status = failed("pack", context);
        goto done;
    }
    // Without a callback, unpack and info run silently.
    tolvane_set_event_callback(context, NULL, NULL);
    tolvane_options_set_string(options, TOLVANE_OPT_UPDATE_IMAGE, image);
    // Replaces pack's output file with the directory; CHIP, LOADER and OS_IMAGE stay set, and
    // unpack ignores them.
    tolvane_options_set_string(options, TOLVANE_OPT_OUTPUT, out);
    if (tolvane_unpack(context, options) != TOLVANE_OK) {
        status = failed("unpack", context);
        goto done;
    }
    tolvane_report* report = NULL;
    if (tolvane_info(context, options, &report) != TOLVANE_OK) {
        status = failed("info", context);
        goto done;
    }
    const tolvane_image* info = tolvane_report_image(report, 0);
    uint64_t size = 0;
    // Printed when the image's chip code has no name.
    const char* chip = "?";
    tolvane_image_get_u64(info, TOLVANE_FIELD_FILE_SIZE, &size);
    tolvane_image_get_string(info, TOLVANE_FIELD_CHIP_NAME, &chip);
    printf("%s: %" PRIu64 " bytes, chip %s, md5 %s\n", image, size, chip,
           tolvane_last_digest(context));
    // Must be read before the report is freed, as must the chip string printed above.
    status = tolvane_report_sound(report) ? 0 : 1;
    tolvane_report_free(report);
// Reached on success and failure alike; the report is freed earlier because only a successful info
// call yields one.
done:
    tolvane_options_free(options);
    tolvane_context_free(context);
    return status;
}
