// SPDX-License-Identifier: MIT
// Deliberately warns (-Wunused-variable); see tests/warnings/CMakeLists.txt.
int unused_variable_check() {
    int unused = 0;
    return 1;
}
