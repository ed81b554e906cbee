// SPDX-License-Identifier: MIT
/* Preloaded into tolvane by scripts/test-cross: the wall clock stands at TOLVANE_FIXED_CLOCK
 * seconds after the epoch, so that the packing time's local-clock path can be run at a chosen
 * moment (past January 2038) on any processor. Built without <time.h>: a 32-bit glibc has
 * both time (32-bit) and __time64, which a program built with 64-bit time calls. */
#include <stdlib.h>

static long long fixed_clock(void) {
    const char* text = getenv("TOLVANE_FIXED_CLOCK");
    return text != NULL ? strtoll(text, NULL, 10) : 0;
}

long long __time64(long long* out) {
    const long long now = fixed_clock();
    if (out != NULL) {
        *out = now;
    }
    return now;
}

/* long is the size of the old time_t: 64 bits on 64-bit hosts, 32 on the others, where a
 * clock past 2038 has no value (glibc answers -1 there too). */
long time(long* out) {
    const long long now = fixed_clock();
    const long value = (long)now == now ? (long)now : -1;
    if (out != NULL) {
        *out = value;
    }
    return value;
}
