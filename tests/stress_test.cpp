// SPDX-License-Identifier: MIT
// Many runs into one directory at once, for a fixed time: as many workers as the machine has
// cores (at least four) run pack, unpack, extract, repack (beside and in place), info and
// verify over two images, with old outputs in place and files that no run made lying beside
// them, some with names like temporaries'. After each run its status must be 0, and what it
// wrote must be, when read, one of the complete files that could be there; unpack's pieces,
// read while no set is being renamed, must come from one image. At the end no temporary is
// left and every file that no run made is still there. Outcomes are judged, never timings:
// a slow or loaded machine only makes fewer runs.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files/replacement_file.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

constexpr auto DURATION = std::chrono::seconds(20);

// The whole file as one read through one descriptor: a file renamed over meanwhile is read
// whole, old or new. Empty when it cannot be opened.
std::optional<Bytes> read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    Bytes bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return bytes;
}

struct Counts {
    std::atomic<int> runs{0};
    std::atomic<int> mixed_sets{0};
    std::atomic<int> spurious_failures{0};
    std::atomic<int> files_lost{0};
    std::mutex lock;
    std::vector<std::string> notes;  // the first few, to say what went wrong
    void note(const std::string& text) {
        const std::lock_guard guard(lock);
        if (notes.size() < 10) {
            notes.push_back(text);
        }
    }
};

TEST(Stress, ManyRunsInOneDirectoryLeaveWholeOutputsAndNoOneElsesFilesGone) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    const std::string dir = scratch.dir().string();
    const std::string time = "2030-01-02T03:04:05";
    // Two images, each with a loader and an OS image of its own.
    const Bytes loaders[] = {pattern(3000, 1), pattern(5000, 2)};
    const Bytes os_images[] = {android_package(300000, 1, 3), android_package(200000, 2, 4)};
    Bytes images[2];
    Bytes repacked[2];
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        scratch.write("loader" + n + ".bin", loaders[i]);
        scratch.write("os" + n + ".img", os_images[i]);
        ASSERT_EQ(
            run_tool({"pack", "--chip", "QV86", "--loader", "loader" + n + ".bin", "--os_image",
                      "os" + n + ".img", "--release_time", time, "--output", "image" + n + ".img"},
                     dir)
                .status,
            0);
        images[i] = read_file(scratch.path("image" + n + ".img"));
        ASSERT_EQ(
            run_tool({"repack", "--update_image", "image" + n + ".img", "--output",
                      "expected-repack" + n + ".img", "--release_time", "2031-05-06T07:08:09"},
                     dir)
                .status,
            0);
        repacked[i] = read_file(scratch.path("expected-repack" + n + ".img"));
    }
    // In place, repack turns the image's time back and forth between these two.
    const std::string in_place_times[] = {"2032-01-01T00:00:00", "2033-01-01T00:00:00"};
    std::vector<Bytes> in_place_versions = {images[0]};
    for (const std::string& t : in_place_times) {
        scratch.write("version.img", images[0]);
        ASSERT_EQ(run_tool({"repack", "--update_image", "version.img", "--output", "version.img",
                            "--release_time", t},
                           dir)
                      .status,
                  0);
        in_place_versions.push_back(read_file(scratch.path("version.img")));
    }
    std::filesystem::remove(scratch.path("version.img"));

    // The shared directory, with old outputs in place and files that no run made.
    const std::string shared = dir + "/shared";
    const std::string un = shared + "/un";
    std::filesystem::create_directories(un);
    const Bytes old_output = bytes_of("an old output");
    for (const char* name : {"o1.img", "o2.img", "r.img", "x_loader.bin", "x_os.img"}) {
        write_file(shared + "/" + name, old_output);
    }
    write_file(un + "/x_os.img", old_output);
    const Bytes old_pieces[] = {bytes_of("old boot"), bytes_of("old firmware"),
                                bytes_of("old md5")};
    const char* const PIECES[] = {"boot.bin", "firmware.img", "md5.bin"};
    for (int p = 0; p < 3; ++p) {
        write_file(un + "/" + PIECES[p], old_pieces[p]);
    }
    write_file(shared + "/in-place.img", images[0]);
    std::map<std::string, Bytes> foreign;
    for (const std::string& where : {shared, un}) {
        for (const char* name : {".o1.img.tolvane-1-0.tmp", ".firmware.img.tolvane-99999-3.tmp",
                                 ".notes.tmp", "notes.txt", ".md5.bin.tolvane-4000000-0.tmp"}) {
            foreign[where + "/" + name] = bytes_of(std::string("a file no run made: ") + name);
        }
    }
    for (const auto& [path, bytes] : foreign) {
        write_file(path, bytes);
    }

    const auto one_of = [](const std::optional<Bytes>& got, const std::vector<const Bytes*>& may) {
        return got && std::ranges::any_of(may, [&](const Bytes* b) { return *b == *got; });
    };
    Counts counts;
    const unsigned workers = std::max(4u, std::thread::hardware_concurrency());
    const auto until = std::chrono::steady_clock::now() + DURATION;
    const auto work = [&](unsigned worker) {
        std::mt19937 random(worker * 7919 + 1);
        while (std::chrono::steady_clock::now() < until) {
            const int image = static_cast<int>(random() % 2);
            const std::string n = std::to_string(image);
            const std::string image_path = dir + "/image" + n + ".img";
            std::vector<std::string> args;
            // What the run's output must be afterwards, when read: one of these.
            std::string output;
            std::vector<const Bytes*> may;
            bool pieces = false;
            switch (random() % 8) {
                case 0:
                case 1:
                    output = shared + (random() % 2 ? "/o1.img" : "/o2.img");
                    args = {"pack",
                            "--chip",
                            "QV86",
                            "--loader",
                            dir + "/loader" + n + ".bin",
                            "--os_image",
                            dir + "/os" + n + ".img",
                            "--release_time",
                            time,
                            "--output",
                            output};
                    may = {&old_output, &images[0], &images[1]};
                    break;
                case 2:
                    args = {"unpack", "--update_image", image_path, "--output", un};
                    pieces = true;
                    break;
                case 3: {
                    const bool loader = random() % 2 != 0;
                    output =
                        (random() % 2 ? shared : un) + (loader ? "/x_loader.bin" : "/x_os.img");
                    args = {"extract",
                            "--update_image",
                            image_path,
                            "--piece",
                            loader ? "loader" : "os_image",
                            "--output",
                            output};
                    may = {&old_output};
                    for (const Bytes& b : loader ? loaders : os_images) {
                        may.push_back(&b);
                    }
                    break;
                }
                case 4:
                    output = shared + "/r.img";
                    args = {"repack", "--update_image", image_path,           "--output",
                            output,   "--release_time", "2031-05-06T07:08:09"};
                    may = {&old_output, &repacked[0], &repacked[1]};
                    break;
                case 5:
                    output = shared + "/in-place.img";
                    args = {"repack",
                            "--update_image",
                            output,
                            "--output",
                            output,
                            "--release_time",
                            in_place_times[random() % 2]};
                    for (const Bytes& b : in_place_versions) {
                        may.push_back(&b);
                    }
                    break;
                case 6:
                    args = {"verify", shared + "/in-place.img", image_path};
                    break;
                default:
                    args = {"info", "--update_image", shared + "/in-place.img"};
                    break;
            }
            const RunResult result = run_tool(args, shared);
            ++counts.runs;
            if (result.status != 0) {
                ++counts.spurious_failures;
                counts.note(args[0] + " ended with " + std::to_string(result.status) + ": " +
                            result.out + result.err);
            }
            if (!output.empty() && !one_of(read_whole(output), may)) {
                ++counts.spurious_failures;
                counts.note(args[0] + " left " + output + " neither old nor complete new");
            }
            if (pieces) {
                // Read while no set is being renamed: a set holds the directory's lock then.
                const int fd = ::open(un.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ::flock(fd, LOCK_SH);
                int from = -2;
                bool mixed = false;
                for (int p = 0; p < 3; ++p) {
                    const auto got = read_whole(un + "/" + PIECES[p]);
                    int origin = -3;
                    for (int i = 0; i < 2 && got; ++i) {
                        const Bytes& img = images[i];
                        const std::size_t loader_end = 102 + loaders[i].size();
                        const Bytes piece =
                            p == 0 ? Bytes(img.begin() + 102,
                                           img.begin() + static_cast<long>(loader_end))
                            : p == 1
                                ? Bytes(img.begin() + static_cast<long>(loader_end), img.end() - 32)
                                : Bytes(img.end() - 32, img.end());
                        if (*got == piece) {
                            origin = i;
                        }
                    }
                    if (got && *got == old_pieces[p]) {
                        origin = -1;
                    }
                    mixed |= origin == -3 || (from != -2 && origin != from);
                    from = origin;
                }
                ::close(fd);
                if (mixed) {
                    ++counts.mixed_sets;
                    counts.note("unpack left a mixed set");
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned worker = 0; worker < workers; ++worker) {
        threads.emplace_back(work, worker);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& [path, bytes] : foreign) {
        if (read_whole(path) != bytes) {
            ++counts.files_lost;
            counts.note(path + " is gone or changed");
        }
    }
    int left = 0;
    for (const std::string& where : {shared, un}) {
        for (const std::string& name : Scratch::entries_of(where)) {
            if (is_temporary_name(name) && !foreign.contains(where + "/" + name)) {
                ++left;
                counts.note("left behind: " + where + "/" + name);
            }
        }
    }
    std::cout << "stress: " << counts.runs << " runs by " << workers << " workers, "
              << counts.mixed_sets << " mixed sets, " << counts.spurious_failures
              << " spurious failures, " << counts.files_lost << " files lost" << std::endl;
    for (const std::string& note : counts.notes) {
        ADD_FAILURE() << note;
    }
    EXPECT_EQ(counts.mixed_sets, 0);
    EXPECT_EQ(counts.spurious_failures, 0);
    EXPECT_EQ(counts.files_lost, 0);
    EXPECT_EQ(left, 0);
    EXPECT_GT(counts.runs, 0);
}

}  // namespace
}  // namespace tolvane::test
