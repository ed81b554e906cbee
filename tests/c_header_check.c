// SPDX-License-Identifier: MIT
/* The C interface compiles as C: the test calls these to see the version through a C caller. */
#include "tolvane/tolvane.h"

const char* c_caller_version(void);
int c_caller_version_number(void);

const char* c_caller_version(void) {
    return tolvane_version();
}

int c_caller_version_number(void) {
    tolvane_options* options = tolvane_options_new();
    const tolvane_status set = tolvane_options_set_bool(options, TOLVANE_OPT_SYNC, 1);
    tolvane_options_free(options);
    return set == TOLVANE_OK ? tolvane_version_number() : -1;
}
