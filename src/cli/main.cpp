// SPDX-License-Identifier: MIT
#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "cli/output.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "cli/output.hpp"
#include "tolvane/process.hpp"

// The wide-character entry point receives paths as typed; they become UTF-8 once, here. A word
// with an unpaired surrogate has no UTF-8 form: converting it anyway would name another file.
int wmain(int argc, wchar_t** argv) {
    tolvane::install_console_control_handler();
    tolvane::install_out_of_memory_line();
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argv[i], -1,
                                                 nullptr, 0, nullptr, nullptr);
        if (length <= 0) {
            tolvane::write_text(stderr, "tolvane: command-line word " + std::to_string(i) + " (\"" +
                                            tolvane::narrow(argv[i]) +
                                            "\") is not valid Unicode: it holds an unpaired UTF-16 "
                                            "surrogate, so it cannot be a path or a value\n");
            return tolvane::EXIT_USAGE;
        }
        std::string word(static_cast<std::size_t>(length - 1), '\0');
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argv[i], -1, word.data(), length,
                              nullptr, nullptr);
        words.push_back(std::move(word));
    }
    return tolvane::status_unless_interrupted(tolvane::tolvane_main(words));
}
#else
#include <csignal>

#include "tolvane/process.hpp"

int main(int argc, char** argv) {
    tolvane::guard_standard_descriptors();
    tolvane::install_out_of_memory_line();
    tolvane::share_malloc_arena_under_address_limit();
    // A reader of standard output that goes away (`| head -1`) must not end the process in the
    // middle of writing an image: the write fails with EPIPE instead, and the command goes on.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    return tolvane::tolvane_main(words);
}
#endif
