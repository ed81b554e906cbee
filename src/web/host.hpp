// SPDX-License-Identifier: MIT
// What the page's engine asks of its host, the Web Worker that runs it: the bytes of a file the
// user gave (a Blob), read at an offset a slice at a time, and a sink for each file written.
// Sources and sinks are numbers the worker hands out. Offsets and sizes travel as doubles,
// exact for every size below 2^53 bytes.
#pragma once

#include <cstdint>

extern "C" {

// The size of a source in bytes; negative when there is no such source.
__attribute__((import_module("tolvane_host"), import_name("source_size"))) double
tolvane_host_source_size(std::uint32_t source);

// Reads up to size bytes of a source from offset into into; the count read (0 at its end), or
// a negative number when the browser could not read the file.
__attribute__((import_module("tolvane_host"), import_name("source_read"))) std::int32_t
tolvane_host_source_read(std::uint32_t source, double offset, std::uint8_t* into,
                         std::uint32_t size);

// Hands size bytes to a sink, which takes them all; 0, or a negative number when the sink
// failed.
__attribute__((import_module("tolvane_host"), import_name("sink_write"))) std::int32_t
tolvane_host_sink_write(std::uint32_t sink, const std::uint8_t* bytes, std::uint32_t size);
}
