// SPDX-License-Identifier: MIT
// The option parsers and dispatch on arbitrary argument vectors: the status is 0, 1 or 2 and
// nothing else happens. Words are split at NUL bytes; runs happen in an empty directory and
// words that could reach outside it are skipped.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/dispatch.hpp"

namespace {

namespace fs = std::filesystem;

// The tool's standard error goes to /dev/null during a run; libFuzzer reports on it after.
int null_fd() {
    static const int fd = [] {
        const fs::path dir =
            fs::temp_directory_path() / ("tolvane-fuzz-options-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        fs::current_path(dir);
        std::freopen("/dev/null", "w", stdout);
        ::unsetenv("SOURCE_DATE_EPOCH");
        return ::open("/dev/null", O_WRONLY);
    }();
    return fd;
}

int run_quietly(const std::vector<std::string>& words) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(null_fd(), STDERR_FILENO);
    const int status = tolvane::tolvane_main(words);
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    null_fd();
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back() += static_cast<char>(data[i]);
        }
    }
    for (const std::string& word : words) {
        if (word.find('/') != std::string::npos || word.find("..") != std::string::npos) {
            return 0;
        }
    }
    const int status = run_quietly(words);
    if (status < 0 || status > 2) {
        std::abort();
    }
    if (!fs::is_empty(fs::current_path())) {
        std::abort();  // nothing can exist to pack from, so nothing may be written
    }
    return 0;
}
