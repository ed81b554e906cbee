// SPDX-License-Identifier: MIT
// Built by the layer tests with one layer's view of the headers: an include from a layer
// above fails to build, one from the same layer or below builds.
#include LAYER_PROBE_HEADER

int layer_probe();
int layer_probe() {
    return 0;
}
