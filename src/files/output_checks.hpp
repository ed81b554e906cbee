// SPDX-License-Identifier: MIT
// Checks made before a byte of an output is written, so that an output that cannot be written
// fails at once and says why, instead of after the whole image: the directory must take new
// names, the file system must hold a file that large, and there must be room for the new
// files beside the old ones (which stay until the new ones are complete). Each host has its
// half: output_checks_posix.cpp, output_checks_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <system_error>

#include "files/replacement_file.hpp"

namespace tolvane {

struct PlannedOutput {
    std::string path;
    std::uint64_t size = 0;  // the bytes it will hold
    AtLink at_link = AtLink::follow;
};

struct OutputRefusal {
    enum class Cause {
        directory_not_writable,  // error says why
        sticky_directory,        // the file there is another user's
        file_too_large,          // limit: the largest file; file_system names the kind
        process_file_limit,      // limit: the process's file-size limit (ulimit -f)
        no_space,                // needed: all the outputs there; limit: free bytes
    };
    std::size_t index = 0;  // the output it concerns
    Cause cause = Cause::no_space;
    std::string directory;
    std::string file_system;
    std::uint64_t needed = 0;
    std::uint64_t limit = 0;
    bool replaces = false;  // an old file stays beside the new one until the end
    std::error_code error;
};

std::expected<void, OutputRefusal> check_outputs(std::span<const PlannedOutput> outputs);

// What the outputs written to one file system need of it, and what it has free.
struct OutputRoom {
    std::size_t first = 0;  // the output named when it is short
    std::string directory;
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
    bool replaces = false;
};

// The refusal for the first file system that is short of room, if any: both hosts' halves
// gather the rooms their own way and end here.
template <class Key>
std::expected<void, OutputRefusal> refuse_short_room(const std::map<Key, OutputRoom>& rooms) {
    for (const auto& [key, room] : rooms) {
        if (room.needed > room.free) {
            OutputRefusal refusal;
            refusal.index = room.first;
            refusal.cause = OutputRefusal::Cause::no_space;
            refusal.directory = room.directory;
            refusal.needed = room.needed;
            refusal.limit = room.free;
            refusal.replaces = room.replaces;
            return std::unexpected(refusal);
        }
    }
    return {};
}

}  // namespace tolvane
