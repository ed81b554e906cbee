// SPDX-License-Identifier: MIT
// Packs an update image from a loader and an OS image, takes it apart again and inspects it,
// all through libtolvane: pack_unpack_info LOADER OS_IMAGE WORK_DIRECTORY
#include <tolvane/tolvane.hpp>

#include <cstdio>
#include <filesystem>

// Packs into WORK_DIRECTORY/update.img, unpacks that file into WORK_DIRECTORY/out and then checks
// it with info. Each call returns either a result or a failure, tested before the next call
// starts, and the path in pack's result feeds the two later calls. Exit status is 2 for wrong
// usage and 1 for a failed step or an unsound image.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LOADER OS_IMAGE WORK_DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string work = argv[3];
    const auto show = [](const tolvane::Event& event) {
        if (event.step == tolvane::Step::writing_file) {
            // The path is a string_view, which need not end in a NUL, so its length is passed as
            // the precision.
            std::printf("writing %.*s (%llu bytes)\n", static_cast<int>(event.path.size()),
                        event.path.data(), static_cast<unsigned long long>(event.total));
        }
    };
    const auto packed = tolvane::pack(
        {.chip = {"QV86"}, .loader = argv[1], .os_image = argv[2], .output = work + "/update.img"},
        show);
    if (!packed) {
        std::printf("pack failed: %s\n", packed.error().line.c_str());
        return 1;
    }
    // unpack expects its output directory to exist; one already there is no error.
    std::filesystem::create_directories(work + "/out");
    if (auto unpacked = tolvane::unpack({.update_image = packed->output, .output = work + "/out"});
        !unpacked) {
        std::printf("unpack failed: %s\n", unpacked.error().line.c_str());
        return 1;
    }
    const auto report = tolvane::info({.update_image = packed->output});
    // The order matters: the report can be read only once it is known to exist.
    if (!report || !report->sound()) {
        return 1;
    }
    std::printf("%s: %llu bytes, chip %d, md5 %s\n", packed->output.c_str(),
                static_cast<unsigned long long>(packed->image_size), report->head->chip,
                packed->md5.c_str());
    return 0;
}
