/*
 * Hands the words after the program name to tolvane_main and returns its status.
 */
#include <string>
#include <vector>

#include "tool/dispatch.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        words.emplace_back(argv[i]);
    }
    return tolvane::tolvane_main(words);
}
