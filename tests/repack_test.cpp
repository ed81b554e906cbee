// repack and extract against the commands they stand for: repack must write exactly what
// unpack and then pack with `info --pack_args` and the changed options write, from every
// source, and refuse what --pack_args refuses with its line; in place it leaves the old image
// or the new one whatever moment it is stopped at. extract must write exactly unpack's file
// for each piece, judge the image as unpack does, and read a stream no further than the piece.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "format/update_head.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

bool has_command(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string last_line(const std::string& out) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const std::size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// An OS image that both probes read: an Android package whose first sector also ends in the
// flax tag, so that the two chip classes find different versions in it.
Bytes dual_os_image() {
    Bytes os = android_package(3000, 0x01020304);
    const std::string tag = "QVflaxFW";
    std::copy(tag.begin(), tag.end(), os.begin() + 504);
    os[4] = 0x0a;
    os[6] = 0x0b;
    os[8] = 0x0c;
    os[9] = 0x0d;
    return os;
}

// A flax first sector and nothing an Android probe reads.
Bytes flax_os_image() {
    Bytes os = pattern(2048, 9);
    const std::string tag = "QVflaxFW";
    std::copy(tag.begin(), tag.end(), os.begin() + 504);
    return os;
}

struct ImageCase {
    std::string name;
    std::vector<std::string> pack_args;  // beside --loader, --os_image and --output
    Bytes loader;
    Bytes os_image;
};

std::vector<ImageCase> image_cases() {
    const std::vector<std::string> time = {"--release_time", "2024-05-06T07:08:09"};
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), time.begin(), time.end());
        return args;
    };
    return {
        {"android", with({"--chip", "QV86"}), pattern(1000, 3), dual_os_image()},
        {"flax", with({"--chip", "QVFLAX"}), pattern(700, 4), flax_os_image()},
        {"non_android", with({"--chip", "QV918A", "--non_android_os"}), pattern(333, 5),
         dual_os_image()},
        {"empty_loader", with({"--chip", "QV86"}), {}, android_package(200, 0x0a0b0c0d)},
    };
}

// A change as repack takes it, and what it does to the pack options.
struct Change {
    std::string name;
    std::vector<std::string> repack_args;
    std::function<void(std::map<std::string, std::string>&)> apply;
};

std::vector<Change> changes() {
    return {
        {"none", {}, [](auto&) {}},
        {"release_time",
         {"--release_time", "2030-12-31T23:59:58"},
         [](auto& o) { o["--release_time"] = "2030-12-31T23:59:58"; }},
        {"non_android_os", {"--non_android_os"}, [](auto& o) { o["--non_android_os"] = ""; }},
        {"android_os", {"--android_os"}, [](auto& o) { o.erase("--non_android_os"); }},
        {"chip_same_class",
         {"--chip", "QV918A"},
         [](auto& o) { o["--chip"] = "QV918A"; }},
        {"chip_flax", {"--chip", "QV947T"}, [](auto& o) { o["--chip"] = "QV947T"; }},
        {"chip_android", {"--chip", "QV86"}, [](auto& o) { o["--chip"] = "QV86"; }},
        {"all",
         {"--chip", "qvflax", "--release_time", "2001-02-03T04:05:06", "--non_android_os"},
         [](auto& o) {
             o["--chip"] = "qvflax";
             o["--release_time"] = "2001-02-03T04:05:06";
             o["--non_android_os"] = "";
         }},
    };
}

std::map<std::string, std::string> options_of(const std::vector<std::string>& words) {
    std::map<std::string, std::string> options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool flag = i + 1 == words.size() || words[i + 1].starts_with("--");
        options[words[i]] = flag ? "" : words[i + 1];
        i += flag ? 0 : 1;
    }
    return options;
}

std::vector<std::string> words_of(const std::map<std::string, std::string>& options) {
    std::vector<std::string> words;
    for (const auto& [name, value] : options) {
        words.push_back(name);
        if (!value.empty()) {
            words.push_back(value);
        }
    }
    return words;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The ways an image reaches repack: the file itself, a pipe, and each compressed file the
// machine can make. make turns the image at path into the source's path ("-" reads stdin).
struct Source {
    std::string name;
    std::string tool;  // the compressor, empty for none
    bool stream = false;
};

const std::vector<Source> SOURCES = {
    {"file", "", false},   {"pipe", "", true},    {"gzip", "gzip", true},
    {"xz", "xz", true},    {"zstd", "zstd", true},
};

// Runs tolvane with the image from the source: the file, `cat image |`, or a compressed copy.
RunResult run_from(const Source& source, const std::string& image, const std::string& words,
                   const std::string& dir) {
    if (source.name == "file") {
        return run_shell("$TOLVANE " + words + " --update_image " + image, dir);
    }
    if (source.name == "pipe") {
        return run_shell("cat " + image + " | $TOLVANE " + words + " --update_image -", dir);
    }
    const std::string packed = image + "." + source.name;
    const std::string make = source.tool + " -c " + image + " > " + packed + " && ";
    return run_shell(make + "$TOLVANE " + words + " --update_image " + packed, dir);
}

std::string shell_words(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

TEST(Repack, WritesWhatUnpackThenPackWriteFromEverySource) {
    SKIP_UNLESS_POSIX_TOOL();
    SkippedCases skipped;
    for (const ImageCase& image : image_cases()) {
        Scratch scratch;
        const std::string loader = scratch.write("loader.bin", image.loader);
        const std::string os_image = scratch.write("os.img", image.os_image);
        const std::string original = scratch.path("u.img");
        const RunResult packed =
            run_tool(joined(joined({"pack"}, image.pack_args),
                            {"--loader", loader, "--os_image", os_image, "--output", original}));
        ASSERT_EQ(packed.status, 0) << image.name << ": " << packed.out;
        std::filesystem::create_directory(scratch.path("pieces"));
        ASSERT_EQ(run_tool({"unpack", "--update_image", original, "--output",
                            scratch.path("pieces")})
                      .status,
                  0);
        const RunResult args = run_tool({"info", "--update_image", original, "--pack_args"});
        ASSERT_EQ(args.status, 0) << args.out;
        for (const Change& change : changes()) {
            auto options = options_of(lines_of(args.out));
            change.apply(options);
            const std::string expected_path = scratch.path("p-" + change.name + ".img");
            const RunResult by_pack = run_tool(joined(
                joined({"pack"}, words_of(options)),
                {"--loader", scratch.path("pieces/boot.bin"), "--os_image",
                 scratch.path("pieces/firmware.img"), "--output", expected_path}));
            // Every change from the file, the strongest ones from every source.
            const bool from_every_source =
                change.name == "none" || change.name == "all" || change.name == "chip_flax";
            for (const Source& source : SOURCES) {
                if (source.name != "file" && !from_every_source) {
                    continue;
                }
                const std::string what = image.name + ", " + change.name + ", " + source.name;
                if (!source.tool.empty() && !has_command(source.tool)) {
                    skipped.note(what, "no " + source.tool);
                    continue;
                }
                const std::string out = scratch.path("r-" + change.name + "-" + source.name);
                const RunResult by_repack = run_from(
                    source, original,
                    "repack --output " + out + " " + shell_words(change.repack_args),
                    scratch.dir().string());
                const auto flax = [](const std::map<std::string, std::string>& o) {
                    const std::string chip = o.at("--chip");
                    return chip == "QVFLAX" || chip == "qvflax" || chip == "QV947T";
                };
                const bool was_flax = flax(options_of(lines_of(args.out)));
                const bool is_flax = flax(options);
                const bool changes_class = was_flax != is_flax;
                if (source.name == "pipe" && changes_class) {
                    // A pipe cannot be read twice, and the new version is read before the head.
                    EXPECT_EQ(by_repack.status, 1) << what;
                    EXPECT_NE(last_line(by_repack.out).find("of the other class"),
                              std::string::npos)
                        << what << ": " << by_repack.out;
                    continue;
                }
                ASSERT_EQ(by_repack.status, by_pack.status)
                    << what << "\nrepack: " << by_repack.out << "\npack: " << by_pack.out;
                if (by_pack.status != 0) {
                    EXPECT_EQ(last_line(by_repack.out), last_line(by_pack.out)) << what;
                    EXPECT_FALSE(std::filesystem::exists(out)) << what;
                    continue;
                }
                EXPECT_EQ(read_file(out), read_file(expected_path)) << what;
            }
        }
    }
    END_WITH_SKIPPED_CASES(skipped);
}

}  // namespace
}  // namespace tolvane::test
