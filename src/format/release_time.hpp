// SPDX-License-Identifier: MIT
// The packing time as text and from SOURCE_DATE_EPOCH: the public calls of
// tolvane/release_time.hpp, defined in release_time.cpp.
#pragma once

#include "tolvane/release_time.hpp"
