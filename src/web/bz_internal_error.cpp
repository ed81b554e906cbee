// SPDX-License-Identifier: MIT
// libbz2 built without its standard I/O (scripts/web-libraries) asks the program what to do
// when its own checks fail, which they do only on a fault of the library itself.
#include <cstdlib>

extern "C" void bz_internal_error(int) {
    std::abort();
}
