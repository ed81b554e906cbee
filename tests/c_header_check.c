/* The C interface compiles as C: the test calls this to see the version through a C caller. */
#include "tolvane/tolvane.h"

const char* c_caller_version(void);

const char* c_caller_version(void) {
    return tolvane_version();
}
