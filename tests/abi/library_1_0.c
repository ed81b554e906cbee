// SPDX-License-Identifier: MIT
/* Stands in for the libtolvane.so.1 that 1.0 installed, so that tests/abi_test.sh can link a
 * program as it was linked then: the calls program_1_0.c makes, with 1.0's signatures. */
#include <stdlib.h>

#include "tolvane/tolvane.h"

struct tolvane_context {
    int unused;
};

tolvane_context* tolvane_context_new(void) { return calloc(1, sizeof(tolvane_context)); }
void tolvane_context_free(tolvane_context* context) { free(context); }
tolvane_status tolvane_info(tolvane_context* context, const char* update_image, tolvane_report** report) {
    (void)context;
    (void)update_image;
    *report = NULL;
    return TOLVANE_FAILED;
}
void tolvane_report_free(tolvane_report* report) { (void)report; }
const char* tolvane_version(void) { return "1.0"; }
