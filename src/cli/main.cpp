#include <string>
#include <vector>

#include "cli/dispatch.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The wide-character entry point receives paths as typed; they become UTF-8 once, here.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const int length =
            ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string word(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
        if (length > 1) {
            ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, word.data(), length, nullptr, nullptr);
        }
        words.push_back(std::move(word));
    }
    return tolvane::tolvane_main(words);
}
#else
int main(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    return tolvane::tolvane_main(words);
}
#endif
