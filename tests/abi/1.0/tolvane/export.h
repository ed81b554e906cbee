/* SPDX-License-Identifier: MIT */
/* Marks what the shared library exports; everything else in it stays hidden. */
#ifndef TOLVANE_EXPORT_H
#define TOLVANE_EXPORT_H

#if defined(_WIN32)
#define TOLVANE_API
#else
#define TOLVANE_API __attribute__((visibility("default")))
#endif

#endif
