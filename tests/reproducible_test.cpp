// SPDX-License-Identifier: MIT
// Packing at a given time: the same inputs and time give the same bytes, and an image
// unpacked and packed again with the options info --pack_args prints comes back identical.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

// Runs the tool in scratch directories and compares the images it writes, byte for byte or in the
// seven bytes at offset 14 that hold the release time. That time comes from an option, from
// SOURCE_DATE_EPOCH or from the local clock, and the tests take these in turn, along with values
// that must be refused. Environment variables are the shared state: they are set in the test's own
// process for run_tool to pass on, and have to be put back afterwards, or later runs would see
// them.
Bytes flax_image() {
    Bytes sector = pattern(8192, 4);
    // The eight characters go to offsets 504 to 511, without the literal's closing zero byte.
    std::memcpy(sector.data() + 504, "QVflaxFW", 8);
    return sector;
}

// non_android_os acts twice: it adds the option to the first pack, and it makes the test expect
// that option in the printed arguments.
struct Repack {
    std::string name;
    std::string chip;
    Bytes os_image;
    bool non_android_os;
};

// What unquoted $(...) makes of the output: words split at spaces, tabs and line ends.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The added line end flushes the last word, so text without one loses nothing. Runs of
    // separators yield no empty words: "--chip\nQV86\n" gives exactly two.
    for (char c : text + "\n") {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty()) {
                words.push_back(std::move(word));
            }
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // word is collected.
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

// tolvane pack $(tolvane info --update_image first.img --pack_args) --loader out/boot.bin ...
TEST(Reproducible, UnpackThenPackWithPackArgsGivesTheSameImage) {
    // The third OS image is an Android package as well, so its contents cannot reveal the option;
    // it has to be recorded in the packed image.
    const Repack cases[] = {
        {"Android package", "QV86", android_package(70000, 0x01020304), false},
        {"flax-class sector", "QVFLAX", flax_image(), false},
        {"non-Android OS", "QV918A", android_package(3000, 7), true},
    };
    for (const Repack& c : cases) {
        Scratch scratch;
        scratch.write("loader.bin", pattern(5000, 9));
        scratch.write("os.img", c.os_image);
        std::vector<std::string> pack = {"pack",     "--chip",     c.chip,
                                         "--loader", "loader.bin", "--os_image",
                                         "os.img",   "--output",   "first.img"};
        if (c.non_android_os) {
            pack.push_back("--non_android_os");
        }
        ASSERT_EQ(run_tool(pack, scratch.dir().string()).status, 0) << c.name;

        const RunResult info =
            run_tool({"info", "--update_image", "first.img", "--json"}, scratch.dir().string());
        // Parsing without exceptions turns bad output into a discarded value, for which contains()
        // is false, so the next line fails and shows the output.
        const auto report = nlohmann::json::parse(info.out, nullptr, false);
        ASSERT_TRUE(report.contains("release_time")) << info.out;
        // The first pack was given no time, so the expected value has to be read back from the
        // image.
        const std::string release_time = report["release_time"];

        const RunResult args = run_tool({"info", "--update_image", "first.img", "--pack_args"},
                                        scratch.dir().string());
        ASSERT_EQ(args.status, 0) << c.name << args.out;
        EXPECT_EQ(args.err, "");
        std::string expected_args =
            "--chip\n" + c.chip + "\n--release_time\n" + release_time + "\n";
        if (c.non_android_os) {
            expected_args += "--non_android_os\n";
        }
        EXPECT_EQ(args.out, expected_args) << c.name;

        std::filesystem::create_directory(scratch.path("out"));
        ASSERT_EQ(run_tool({"unpack", "--update_image", "first.img", "--output", "out"},
                           scratch.dir().string())
                      .status,
                  0);
        std::vector<std::string> repack = {"pack"};
        for (std::string& word : split_words(args.out)) {
            repack.push_back(std::move(word));
        }
        // boot.bin and firmware.img are the names unpack gives to the loader and the OS image. The
        // release time arrives through the printed words; without it the second image would carry
        // the time of its own packing.
        repack.insert(repack.end(), {"--loader", "out/boot.bin", "--os_image", "out/firmware.img",
                                     "--output", "second.img"});
        const RunResult second = run_tool(repack, scratch.dir().string());
        ASSERT_EQ(second.status, 0) << c.name << second.out << second.err;
        EXPECT_EQ(read_file(scratch.path("second.img")), read_file(scratch.path("first.img")))
            << c.name;
    }
}

TEST(Reproducible, SourceDateEpochGivesTheSameBytesEveryTime) {
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    for (const char* output : {"a.img", "b.img"}) {
        EXPECT_EQ(run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image",
                            "os.img", "--output", output},
                           scratch.dir().string())
                      .status,
                  0);
    }
    // An explicit time wins over the environment.
    EXPECT_EQ(run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin", "--os_image", "os.img",
                        "--output", "c.img", "--rel", "2001-02-03T04:05:06"},
                       scratch.dir().string())
                  .status,
              0);
    ::unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(read_file(scratch.path("a.img")), read_file(scratch.path("b.img")));
    // The time fills bytes 14 to 20: the year in two bytes, low byte first, then month counted
    // from 1, day, hour, minute and second. E7 07 reads as 0x07E7, which is 2023.
    const Bytes a = read_file(scratch.path("a.img"));
    const Bytes c = read_file(scratch.path("c.img"));
    // 2023-11-14T22:13:20 UTC
    EXPECT_EQ(Bytes(a.begin() + 14, a.begin() + 21), (Bytes{0xE7, 0x07, 11, 14, 22, 13, 20}));
    // D1 07 is 2001. The option was given as --rel, so this also shows that a shortened
    // --release_time is accepted.
    EXPECT_EQ(Bytes(c.begin() + 14, c.begin() + 21), (Bytes{0xD1, 0x07, 2, 3, 4, 5, 6}));
}

// Without a given time the local clock is stored: compared with the clock read around the run,
// in time zones far from UTC (POSIX strings, so that no zone database is needed: XYZ-5:45 is
// 5 h 45 min east of Greenwich), so that UTC or a month off by one cannot pass.
TEST(Reproducible, WithoutAGivenTimeTheLocalTimeIsStored) {
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    ::unsetenv("SOURCE_DATE_EPOCH");
    const char* old_zone = std::getenv("TZ");
    // setenv may invalidate what getenv returned, so the text is copied now. Later old_zone is
    // just compared with null, to tell an unset TZ from an empty one.
    const std::string saved_zone = old_zone != nullptr ? old_zone : "";
    // One zone lies east of Greenwich and one west, so a wrongly stored UTC time fails at a
    // different bound in each: 20700 seconds too early in the first, 34200 seconds too late in the
    // second.
    for (const char* zone : {"XYZ-5:45", "ABC+9:30"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        const std::time_t before = std::time(nullptr);
        const RunResult result = run_tool({"pack", "--chip", "QV86", "--loader", "loader.bin",
                                           "--os_image", "os.img", "--output", "update.img"},
                                          scratch.dir().string());
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(result.status, 0) << zone << "\n" << result.out;
        const Bytes image = read_file(scratch.path("update.img"));
        std::tm stored{};
        // The shift binds tighter than the or, so E7 07 gives 2023, and tm_year becomes 123.
        // tm_mon counts from 0 where the image counts from 1.
        stored.tm_year = (image[14] | image[15] << 8) - 1900;
        stored.tm_mon = image[16] - 1;
        stored.tm_mday = image[17];
        stored.tm_hour = image[18];
        stored.tm_min = image[19];
        stored.tm_sec = image[20];
        stored.tm_isdst = 0;  // these zones have no summer time
        // mktime reads the fields in the zone set above for this process, which turns the stored
        // local time back into a count comparable with the two clock readings. Both bounds are
        // inclusive, as a run can finish within one second.
        const std::time_t packed = std::mktime(&stored);
        EXPECT_LE(before, packed) << zone;
        EXPECT_LE(packed, after) << zone;
    }
    if (old_zone != nullptr) {
        ::setenv("TZ", saved_zone.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(Reproducible, InvalidTimesAreCommandLineErrors) {
    // The year 2023 has no 29 February, so the first value has the right form but names no day.
    // The second uses a shortened option with an equals sign, and the message must still give the
    // full name. A null epoch leaves SOURCE_DATE_EPOCH alone.
    const struct {
        std::vector<std::string> extra;
        const char* epoch;
        std::string error;
    } cases[] = {
        {{"--release_time", "2023-02-29T00:00:00"},
         nullptr,
         "tolvane pack: error: argument --release_time: invalid time '2023-02-29T00:00:00': "
         "expected "
         "YYYY-MM-DDTHH:MM:SS\n"},
        {{"--re=yesterday"},
         nullptr,
         "tolvane pack: error: argument --release_time: invalid time 'yesterday': expected "
         "YYYY-MM-DDTHH:MM:SS\n"},
        {{},
         "soon",
         "tolvane pack: error: SOURCE_DATE_EPOCH: invalid value 'soon': expected a decimal count "
         "of seconds\n"},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        scratch.write("loader.bin", pattern(100));
        scratch.write("os.img", android_package(300, 1));
        std::vector<std::string> args = {"pack",     "--chip",     "QV86",
                                         "--loader", "loader.bin", "--os_image",
                                         "os.img",   "--output",   "update.img"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        if (c.epoch != nullptr) {
            ::setenv("SOURCE_DATE_EPOCH", c.epoch, 1);
        }
        const RunResult result = run_tool(args, scratch.dir().string());
        ::unsetenv("SOURCE_DATE_EPOCH");
        // A bad time is a usage error: status 2, nothing on standard output, and the usage text
        // followed by the exact message on standard error.
        EXPECT_EQ(result.status, 2) << c.error;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("usage: tolvane pack")) << result.err;
        EXPECT_TRUE(result.err.ends_with(c.error)) << result.err;
        // Each case has its own directory, so finding just the two inputs shows that neither an
        // image nor a temporary file was left behind.
        EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img"}));
    }
}

// The tool reads SOURCE_DATE_EPOCH and nothing else from its environment: a broken OpenSSL
// configuration named there does not reach the digest.
TEST(Reproducible, AnOpenSslConfigurationInTheEnvironmentChangesNothing) {
    SKIP_UNLESS_POSIX_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    // The sections lead from openssl_conf to a provider that is to be activated from a module path
    // that does not exist, so a process that loaded this configuration would meet a provider it
    // cannot load.
    const std::string config =
        "openssl_conf = init\n[init]\nproviders = list\n[list]\n"
        "missing = missing_section\n[missing_section]\nactivate = 1\n"
        "module = /nonexistent/provider.so\n";
    scratch.write("broken.cnf", Bytes(config.begin(), config.end()));
    // The fixed time makes the two images comparable. --output stands last so that with_output can
    // append a file name to a copy of the list.
    const std::vector<std::string> pack = {"pack",     "--chip",         "QV86",
                                           "--loader", "loader.bin",     "--os_image",
                                           "os.img",   "--release_time", "2026-12-18T09:05:59",
                                           "--output"};
    auto with_output = [&](const char* output) {
        std::vector<std::string> args = pack;
        args.emplace_back(output);
        return args;
    };
    ASSERT_EQ(run_tool(with_output("plain.img"), scratch.dir().string()).status, 0);
    ::setenv("OPENSSL_CONF", scratch.path("broken.cnf").c_str(), 1);
    const RunResult packed = run_tool(with_output("configured.img"), scratch.dir().string());
    // info runs while the variable is still set, so checking a digest is covered as well as
    // writing one.
    const RunResult checked =
        run_tool({"info", "--update_image", "configured.img"}, scratch.dir().string());
    ::unsetenv("OPENSSL_CONF");
    EXPECT_EQ(packed.status, 0) << packed.out;
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(read_file(scratch.path("configured.img")), read_file(scratch.path("plain.img")));
}

}  // namespace
}  // namespace tolvane::test
