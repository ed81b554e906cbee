// SPDX-License-Identifier: MIT
/* A program as it was built against 1.0's header: tolvane_info with the image's path and the
 * report's address, before the calls took an options object. */
#include <stdio.h>

#include "tolvane/tolvane.h"

int main(int argc, char** argv) {
    tolvane_context* context = tolvane_context_new();
    tolvane_report* report = NULL;
    if (argc < 2 || context == NULL) {
        return 2;
    }
    tolvane_status status = tolvane_info(context, argv[1], &report);
    printf("tolvane %s: info status %d\n", tolvane_version(), (int)status);
    if (status == TOLVANE_OK) {
        tolvane_report_free(report);
    }
    tolvane_context_free(context);
    return 0;
}
