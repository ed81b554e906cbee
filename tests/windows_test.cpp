// SPDX-License-Identifier: MIT
// The Windows build as a Windows user meets it, run under Wine: what a console shows, hard
// kills and Ctrl-C, outputs held open by another program, device names, read-only outputs, long
// and drive-relative paths, and command-line words that are no valid UTF-16. Skipped for other
// builds.
//
// Under Wine the Windows drive Z: is the POSIX root, SIGINT reaches the process as the console's
// Ctrl-C event and SIGKILL is what TerminateProcess (taskkill /f) does. A console is what Wine
// gives a program whose standard handles are a terminal: script(1) makes one, and the helper
// windows_probe.exe reads back the characters it holds. TOLVANE_WINDOWS_PROBE is the command
// that runs that helper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support/host.hpp"
#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

const std::string START = "packing update.img start...\n";

#define SKIP_UNLESS_WINDOWS_TOOL()                                        \
    do {                                                                  \
        if (!::tolvane::test::tool_is_windows()) {                        \
            GTEST_SKIP() << "tests the Windows build; this build is not"; \
        }                                                                 \
    } while (false)

std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text != nullptr ? text : "");
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

std::vector<std::string> probe_command() {
    return words_of(std::getenv("TOLVANE_WINDOWS_PROBE"));
}

// The program that runs Windows programs here (wine64), from the tool's runner.
std::string wine() {
    return tool_command().front();
}

// The Windows name of a POSIX path under Wine's drive Z:.
std::string windows_path(const std::filesystem::path& path) {
    std::string name = "Z:" + std::filesystem::absolute(path).string();
    std::ranges::replace(name, '/', '\\');
    return name;
}

std::string tool_windows_path() {
    return windows_path(tool_command().back());
}

// pack's words for the inputs in the current directory.
std::vector<std::string> pack_words(const std::string& output,
                                    const std::string& os_image = "os.img",
                                    const std::string& loader = "loader.bin") {
    return {"pack",       "--chip", "QV86",     "--loader", loader,
            "--os_image", os_image, "--output", output};
}

// The same as a Windows command line.
std::string pack_command_line(const std::string& loader, const std::string& os_image,
                              const std::string& output) {
    std::string line = tool_windows_path();
    for (const std::string& word : pack_words(output, os_image, loader)) {
        line += " " + word;
    }
    return line;
}

struct ConsoleRun {
    std::string screen;    // what the console holds, row by row
    std::string terminal;  // what reached the terminal behind it
};

// Runs a Windows command line in a real console: a pseudo-terminal made by script(1), which Wine
// turns into the program's console.
ConsoleRun run_in_console(const Scratch& scratch, const std::string& command_line) {
    const std::vector<std::string> probe = probe_command();
    std::string script = "exec";
    for (const std::string& word : probe) {
        script += " '" + word + "'";
    }
    script += " screen '" + windows_path(scratch.path("screen.txt")) + "' '" + command_line + "'\n";
    scratch.write("console.sh", bytes_of(script));
    ConsoleRun run;
    run.terminal = output_of("cd '" + scratch.dir().string() +
                             "' && script -qec 'sh console.sh' /dev/null </dev/null");
    run.screen = text_of(read_file(scratch.path("screen.txt")));
    std::filesystem::remove(scratch.path("screen.txt"));
    std::filesystem::remove(scratch.path("console.sh"));
    return run;
}

#define SKIP_UNLESS_CONSOLE()                                                        \
    do {                                                                             \
        SKIP_UNLESS_WINDOWS_TOOL();                                                  \
        if (probe_command().empty()) {                                               \
            GTEST_SKIP() << "TOLVANE_WINDOWS_PROBE does not name windows_probe.exe"; \
        }                                                                            \
        SKIP_IF_MISSING(missing_pseudo_terminal());                                  \
    } while (false)

bool temporary_image_appears(const Scratch& scratch) {
    for (int i = 0; i < 20000; ++i) {
        for (const std::string& name : scratch.entries()) {
            if (name.starts_with(".update.img.")) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// What directory holds once an ended run's temporaries are gone: the system removes one when
// its last handle closes, a moment after the end. Waits (at most 2 seconds) for three entries.
std::vector<std::string> settled_entries(const std::string& directory) {
    std::vector<std::string> entries = Scratch::entries_of(directory);
    for (int i = 0; i < 100 && entries.size() > 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        entries = Scratch::entries_of(directory);
    }
    return entries;
}

// A loader and an OS image large enough that a pack of them is still at work when it is
// interrupted (sparse, so cheap to make).
void write_slow_inputs(const Scratch& scratch) {
    scratch.write("loader.bin", pattern(100));
    const std::string os_image = scratch.write("os.img", android_package(4096, 1));
    std::filesystem::resize_file(os_image, 512ull * 1024 * 1024);
}

TEST(Windows, TheConsoleShowsEveryCharacterAndFilesGetUtf8) {
    SKIP_UNLESS_CONSOLE();
    Scratch scratch;
    const std::string loader =
        "\xd0\xbf\xd1\x80\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb2\xd0\xba\xd0\xb0"
        "-\xce\xb1\xce\xb2.bin";  // прошивка-αβ.bin
    scratch.write(loader, pattern(100));
    scratch.write("os.img", android_package(300, 1));
    const std::string expected = START + "writing head...\nwriting " + loader +
                                 "...\nwriting os.img...\npacking " + "update.img ok.\n";

    const ConsoleRun console =
        run_in_console(scratch, pack_command_line(loader, "os.img", "update.img"));
    EXPECT_EQ(console.screen, expected + "\n") << console.terminal;

    // Standard error too: the parser names the word it did not take.
    const ConsoleRun refused =
        run_in_console(scratch, tool_windows_path() + " pack --" + loader + " x");
    EXPECT_NE(refused.screen.find("unrecognized arguments: --" + loader), std::string::npos)
        << refused.screen;

    // Standard output to a file: the same lines as UTF-8 bytes.
    const RunResult to_file =
        run_tool(pack_words("update.img", "os.img", loader), scratch.dir().string());
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(to_file.out, expected);
}

TEST(Windows, TheProgressLineLeavesNoEscapesOnTheConsole) {
    SKIP_UNLESS_CONSOLE();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    const std::string os_image = scratch.write("os.img", android_package(4096, 1));
    std::filesystem::resize_file(os_image, 160ull * 1024 * 1024);  // over the threshold

    const ConsoleRun console =
        run_in_console(scratch, pack_command_line("loader.bin", "os.img", "update.img"));
    EXPECT_TRUE(std::regex_search(
        console.terminal, std::regex("writing os\\.img +[0-9]+% [0-9.]+ MiB of 160\\.0 MiB")))
        << console.terminal;
    // The console holds the usual lines and nothing of the progress line: no escape printed
    // as it is, no rest of a longer line.
    EXPECT_EQ(console.screen, START +
                                  "writing head...\nwriting loader.bin...\nwriting "
                                  "os.img...\npacking update.img ok.\n\n");
}

// Russian system texts, for a line that carries a UTF-8 path and the system's reason.
class RussianLocale {
  public:
    explicit RussianLocale(const Scratch& scratch)
        : directory_(scratch.path("locales")),
          locale_path_(value_of("LOCPATH")),
          all_(value_of("LC_ALL")) {
        std::filesystem::create_directory(directory_);
        made_ = std::system(
                    ("localedef -i ru_RU -f UTF-8 '" + directory_ + "/ru_RU.UTF-8' >/dev/null 2>&1")
                        .c_str()) == 0;
        if (made_) {
            ::setenv("LOCPATH", directory_.c_str(), 1);
            ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
        }
    }
    ~RussianLocale() {
        restore("LOCPATH", locale_path_);
        restore("LC_ALL", all_);
    }
    bool made() const { return made_; }

  private:
    static std::optional<std::string> value_of(const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::string directory_;
    std::optional<std::string> locale_path_;
    std::optional<std::string> all_;
    bool made_ = false;
};

bool is_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80       ? 1
                                   : lead >> 5 == 6  ? 2
                                   : lead >> 4 == 14 ? 3
                                   : lead >> 3 == 30 ? 4
                                                     : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

TEST(Windows, SystemTextsAreUtf8LikeThePaths) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    RussianLocale russian(scratch);
    if (!russian.made()) {
        GTEST_SKIP() << "localedef cannot make ru_RU.UTF-8 (the locales package is missing)";
    }
    // A name no Windows file can have (a missing file or directory is worded as the C
    // runtime words it, on every host, in English).
    const std::string invalid = "\xd0\xbd\xd0\xb5\xd1\x82<update>.img";  // нет<update>.img
    const RunResult result = run_tool(pack_words(invalid), scratch.dir().string());
    EXPECT_EQ(result.status, 1);
    const std::string prefix = START + "cannot create " + invalid + ": ";
    ASSERT_TRUE(result.out.starts_with(prefix)) << result.out;
    const std::string reason = result.out.substr(prefix.size());
    EXPECT_TRUE(is_utf8(reason)) << reason;
    // A Russian text: Cyrillic letters, which take two bytes each in UTF-8.
    EXPECT_TRUE(std::regex_search(reason, std::regex("^(\xd0[\x80-\xbf]|\xd1[\x80-\xbf]| )+\n$")))
        << reason;
}

TEST(Windows, AHardKillOrCtrlCLeavesNoTemporaryFile) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    write_slow_inputs(scratch);
    scratch.write("update.img", bytes_of("previous"));
    // SIGKILL is taskkill /f: no code of the tool runs, the system closes its handles.
    // SIGINT is Ctrl-C: the control handler ends the run with a failure status.
    const std::pair<int, int> endings[] = {{SIGKILL, 128 + SIGKILL}, {SIGINT, 130}};
    for (const auto& [signal_number, status] : endings) {
        RunningTool tool(pack_words("update.img"), scratch.dir().string());
        ASSERT_TRUE(tool.started());
        ASSERT_TRUE(temporary_image_appears(scratch));
        // The file is marked in the call right after the one that creates it; "writing head..."
        // comes after both.
        for (int i = 0;
             i < 1000 && tool.output_so_far().find("writing head...") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        tool.signal(signal_number);
        const RunResult result = tool.wait();
        EXPECT_EQ(result.status, status) << signal_number;
        EXPECT_EQ(settled_entries(scratch.dir().string()),
                  (std::vector<std::string>{"loader.bin", "os.img", "update.img"}))
            << signal_number;
        EXPECT_EQ(read_file(scratch.path("update.img")), bytes_of("previous"));
    }
}

// The control handler runs on a thread of its own while the main thread may be renaming the
// finished image: whenever Ctrl-C comes, the output is the old file or the whole new one, and
// no temporary is left.
TEST(Windows, CtrlCAtAnyMomentLeavesTheOldImageOrTheWholeNewOne) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    constexpr std::size_t OS_IMAGE_SIZE = 16 * 1024 * 1024;  // some 50 ms of packing
    scratch.write("os.img", android_package(OS_IMAGE_SIZE, 1));
    const Bytes previous = bytes_of("previous");
    // Somewhere from the start line to the end of the pack. (Not earlier: a SIGINT while Wine
    // is still starting the process can leave it hanging, before any code of the tool runs.)
    std::mt19937 random(19);
    std::uniform_int_distribution<int> delay_ms(0, 80);
    std::vector<std::string> pack = pack_words("update.img");
    pack.insert(pack.end(), {"--release_time", "2020-01-01T00:00:00"});
    int interrupted = 0;
    for (int round = 0; round < 16; ++round) {
        scratch.write("update.img", previous);
        RunningTool tool(pack, scratch.dir().string());
        ASSERT_TRUE(tool.started());
        for (int i = 0; i < 10000 && tool.output_so_far().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        tool.signal(SIGINT);
        // A SIGINT that comes as the process is ending can leave Wine's thread for the Ctrl-C
        // event waiting forever, after the tool itself has finished; such a run is killed here
        // and its files are judged all the same.
        std::optional<RunResult> ended = tool.wait_at_most(std::chrono::seconds(20));
        if (!ended) {
            tool.signal(SIGKILL);
            ended = tool.wait();
        }
        const RunResult& result = *ended;
        ASSERT_EQ(settled_entries(scratch.dir().string()),
                  (std::vector<std::string>{"loader.bin", "os.img", "update.img"}))
            << round;
        const Bytes image = read_file(scratch.path("update.img"));
        const std::size_t whole = 102 + 100 + OS_IMAGE_SIZE + 32;
        if (result.status == 0) {
            EXPECT_EQ(image.size(), whole) << round;
        } else {
            ++interrupted;
            EXPECT_TRUE(image == previous || image.size() == whole) << round;
        }
    }
    EXPECT_GT(interrupted, 0);
}

// Another program holds the file open: the tool finds out before it writes anything.
class HeldFile {
  public:
    // A holder that lets others delete or rename the file (FILE_SHARE_DELETE) still keeps its
    // name from being replaced.
    enum Sharing { read_only_sharing, deletable };
    explicit HeldFile(const std::string& path, Sharing sharing = read_only_sharing) {
        std::vector<std::string> command = probe_command();
        command.insert(command.end(),
                       {sharing == deletable ? "hold-deletable" : "hold", windows_path(path)});
        holder_ = std::make_unique<RunningTool>(command, "", RunningTool::whole_command);
        held_ = wait_until_held();
    }
    bool held() const { return held_; }

  private:
    bool wait_until_held() const {
        // The holder prints "held" into its captured standard output once the file is open.
        for (int i = 0; i < 500; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (holder_->output_so_far().find("held") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::unique_ptr<RunningTool> holder_;  // killed, and the file released, at the end
    bool held_ = false;
};

TEST(Windows, AnOutputHeldByAnotherProgramIsRefusedBeforeWriting) {
    SKIP_UNLESS_WINDOWS_TOOL();
    if (probe_command().empty()) {
        GTEST_SKIP() << "TOLVANE_WINDOWS_PROBE does not name windows_probe.exe";
    }
    for (const HeldFile::Sharing sharing : {HeldFile::read_only_sharing, HeldFile::deletable}) {
        Scratch scratch;
        scratch.write("loader.bin", pattern(100));
        scratch.write("os.img", android_package(300, 1));
        scratch.write("update.img", bytes_of("previous"));
        std::filesystem::create_directory(scratch.path("out"));
        scratch.write("out/firmware.img", bytes_of("held"));
        {
            HeldFile held(scratch.path("update.img"), sharing);
            ASSERT_TRUE(held.held());
            const RunResult result = run_tool(pack_words("update.img"), scratch.dir().string());
            EXPECT_EQ(result.status, 1) << sharing;
            EXPECT_EQ(result.out, START + "cannot create update.img: in use by another program\n")
                << sharing;
            EXPECT_EQ(read_file(scratch.path("update.img")), bytes_of("previous"));
            EXPECT_EQ(scratch.entries(),
                      (std::vector<std::string>{"loader.bin", "os.img", "out", "update.img"}));
        }
        ASSERT_EQ(run_tool(pack_words("update.img"), scratch.dir().string()).status, 0);
        HeldFile held(scratch.path("out/firmware.img"), sharing);
        ASSERT_TRUE(held.held());
        const RunResult unpacked = run_tool(
            {"unpack", "--update_image", "update.img", "--output", "out"}, scratch.dir().string());
        EXPECT_EQ(unpacked.status, 1) << sharing;
        // Found out before any piece is written: boot.bin is not there either.
        EXPECT_EQ(unpacked.out,
                  "unpacking update.img start...\ncannot create out\\firmware.img: in "
                  "use by another program\n")
            << sharing;
        EXPECT_EQ(Scratch::entries_of(scratch.path("out")),
                  std::vector<std::string>{"firmware.img"});
        EXPECT_EQ(read_file(scratch.path("out/firmware.img")), bytes_of("held"));
    }
}

TEST(Windows, DeviceNamesAreRefusedBeforeWriting) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    for (const std::string output :
         {"NUL", "nul", "CON", "aux.img", "Com1", "COM9.bin", "lpt1.img.gz", "PRN.", "nul .img",
          "con  ", "sub\\NUL", "C:aux", "CONOUT$"}) {
        const RunResult result = run_tool(pack_words(output), scratch.dir().string());
        EXPECT_EQ(result.status, 1) << output;
        EXPECT_EQ(result.out, START + "cannot create " + output + ": a device name\n") << output;
    }
    // Names that only look like one are files.
    for (const std::string output : {"console.img", "COM10.img", "nul_.img", "lpt.img"}) {
        const RunResult result = run_tool(pack_words(output), scratch.dir().string());
        EXPECT_EQ(result.status, 0) << output << "\n" << result.out << result.err;
        EXPECT_TRUE(std::filesystem::is_regular_file(scratch.path(output))) << output;
    }
}

TEST(Windows, AReadOnlyOutputIsRefusedAndKeepsItsAttribute) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    const std::string output = scratch.write("update.img", bytes_of("previous"));
    ASSERT_EQ(run_command({wine(), "attrib", "+r", windows_path(output)}).status, 0);
    const RunResult result = run_tool(pack_words("update.img"), scratch.dir().string());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, START + "cannot create update.img: read-only\n");
    EXPECT_EQ(read_file(output), bytes_of("previous"));
    struct stat status {};
    ASSERT_EQ(::stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0222, 0u);  // still read-only
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img", "update.img"}));
}

TEST(Windows, PathsLongerThan260CharactersWork) {
    SKIP_UNLESS_WINDOWS_TOOL();
    // What a real Windows needs for them: the manifest that says the program copes.
    const std::string exe = text_of(read_file(tool_command().back()));
    EXPECT_NE(exe.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                       "WindowsSettings\">true</longPathAware>"),
              std::string::npos);
    EXPECT_NE(exe.find(">UTF-8</activeCodePage>"), std::string::npos);

    Scratch scratch;
    const Bytes loader = pattern(100);
    const Bytes os_image = android_package(300, 1);
    scratch.write("loader.bin", loader);
    scratch.write("os.img", android_package(300, 1));
    std::string directory;
    for (int level = 0; level < 6; ++level) {
        directory += (level == 0 ? "" : "\\") + std::string(50, static_cast<char>('a' + level));
    }
    std::string posix_directory = directory;
    std::ranges::replace(posix_directory, '\\', '/');
    std::filesystem::create_directories(scratch.path(posix_directory));
    const std::string output = directory + "\\update-image-of-a-long-path.img";
    ASSERT_GT(output.size(), 300u);
    const RunResult packed = run_tool(pack_words(output), scratch.dir().string());
    ASSERT_EQ(packed.status, 0) << packed.out;
    const RunResult unpacked = run_tool({"unpack", "--update_image", output, "--output", directory},
                                        scratch.dir().string());
    ASSERT_EQ(unpacked.status, 0) << unpacked.out;
    EXPECT_EQ(read_file(scratch.path(posix_directory + "/boot.bin")), loader);
    EXPECT_EQ(read_file(scratch.path(posix_directory + "/firmware.img")), os_image);
    EXPECT_EQ(Scratch::entries_of(scratch.path(posix_directory)),
              (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin",
                                        "update-image-of-a-long-path.img"}));
}

TEST(Windows, ADriveRelativeOutputLandsInTheDrivesCurrentDirectory) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    write_slow_inputs(scratch);
    // The scratch directory is the current directory of drive Z:, so Z:update.img is
    // update.img there, and so is its temporary (not a stream of a file ".Z").
    RunningTool tool(pack_words("Z:update.img"), scratch.dir().string());
    ASSERT_TRUE(tool.started());
    EXPECT_TRUE(temporary_image_appears(scratch));
    const RunResult result = tool.wait();
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(result.out.ends_with("packing Z:update.img ok.\n")) << result.out;
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img", "update.img"}));
}

// An image over 4 GiB onto a FAT drive is refused before a byte is written, naming the limit.
// Wine tells FAT only from the kernel's FAT driver (a FUSE mount looks like NTFS to it), so the
// image is mounted with that driver.
TEST(Windows, AnImageTooLargeForFatIsRefusedBeforeWriting) {
    SKIP_UNLESS_WINDOWS_TOOL();
    if (probe_command().empty()) {
        GTEST_SKIP() << "TOLVANE_WINDOWS_PROBE does not name windows_probe.exe";
    }
    Scratch scratch;
    const std::string image = scratch.path("fat.img");
    const std::string mount_point = scratch.path("fat");
    std::filesystem::create_directory(mount_point);
    std::filesystem::resize_file(scratch.write("fat.img", {}), 64ull * 1024 * 1024);
    const RunResult made = run_command({"mkfs.vfat", image});
    if (made.status != 0) {
        GTEST_SKIP() << "cannot make a FAT image: " << made.out << made.err;
    }
    const RunResult mounted =
        run_command({"mount", "-o", "loop", "-t", "vfat", image, mount_point});
    if (mounted.status != 0) {
        GTEST_SKIP() << "cannot mount a FAT image with the kernel's driver: " << mounted.err;
    }
    struct Unmount {
        std::string path;
        ~Unmount() { run_command({"umount", path}); }
    } unmount{mount_point};
    MappedDrive drive('t', mount_point);
    if (!drive.mapped()) {
        GTEST_SKIP() << drive.reason();
    }
    std::vector<std::string> asked = probe_command();
    asked.insert(asked.end(), {"file-system", drive.root()});
    std::string kind = run_command(asked).out;
    while (!kind.empty() && (kind.back() == '\n' || kind.back() == '\r')) {
        kind.pop_back();
    }
    if (kind != "FAT" && kind != "FAT32") {
        GTEST_SKIP() << "Wine names the file system of the FAT drive \"" << kind << "\"";
    }
    scratch.write("loader.bin", pattern(100));
    const std::string os_image = scratch.write("os.img", android_package(4096, 1));
    std::filesystem::resize_file(os_image, 1ull << 32);  // sparse
    const std::string output = drive.root() + "update.img";
    const RunResult result = run_tool(pack_words(output), scratch.dir().string());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, START + "cannot create " + output +
                              ": File too large: the file would be 4294967530 bytes (4.0 GiB), "
                              "and the " +
                              kind + " file system of " + drive.root() +
                              " holds at most 4294967295 bytes in one file; use exFAT or "
                              "another file system\n");
    EXPECT_TRUE(Scratch::entries_of(mount_point).empty());
}

TEST(Windows, WordsWithUnpairedSurrogatesAreRefused) {
    SKIP_UNLESS_WINDOWS_TOOL();
    if (probe_command().empty()) {
        GTEST_SKIP() << "TOLVANE_WINDOWS_PROBE does not name windows_probe.exe";
    }
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    // U+D800 alone: a high surrogate with no low one behind it.
    std::vector<std::string> command = probe_command();
    command.insert(command.end(),
                   {"run", pack_command_line("loader.bin", "os.img", "out{U+D800}.img")});
    const RunResult result = run_command(command, scratch.dir().string());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(std::regex_search(
        result.err, std::regex("^tolvane: command-line word 9 \\(\"out\xef\xbf\xbd\\.img\"\\) is "
                               "not valid Unicode: it holds an unpaired UTF-16 surrogate")))
        << result.err;
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img"}));
}

// A Windows command line run by cmd, which does the redirections in it.
RunResult run_in_cmd(const Scratch& scratch, const std::string& command_line) {
    return run_command({wine(), "cmd", "/c", command_line}, scratch.dir().string());
}

// cmd opens the redirected file before the tool starts (">" has emptied it already); the tool
// must not then write the image into its own input.
TEST(Windows, StandardOutputRedirectedOntoAnInputIsRefusedBeforeWriting) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    const Bytes loader = pattern(100);
    const Bytes os_image = android_package(300, 1);
    for (const auto& [redirect, input] :
         {std::pair{">> os.img", "OS image os.img"}, std::pair{"> loader.bin", "loader loader.bin"},
          std::pair{">> LOADER.BIN", "loader loader.bin"}}) {
        scratch.write("loader.bin", loader);
        scratch.write("os.img", os_image);
        const RunResult result =
            run_in_cmd(scratch, pack_command_line("loader.bin", "os.img", "-") + " " + redirect);
        EXPECT_EQ(result.status, 1) << redirect;
        // Refused before the first line, which would land in the file.
        EXPECT_EQ(result.err, "refusing to write -: it is the " + std::string(input) + "\n")
            << redirect << "\n"
            << result.out;
        EXPECT_EQ(read_file(scratch.path("os.img")), os_image) << redirect;
        if (std::string(redirect).starts_with(">>")) {
            EXPECT_EQ(read_file(scratch.path("loader.bin")), loader) << redirect;
        }
        EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"loader.bin", "os.img"}));
    }
    // Another file takes the image, through cmd as from a POSIX shell.
    const RunResult packed =
        run_in_cmd(scratch, pack_command_line("loader.bin", "os.img", "-") + " > update.img");
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(run_tool({"info", "--update_image", "update.img"}, scratch.dir().string()).status, 0);
}

// "E:" alone is the current directory of drive E:, which cmd keeps for each drive; every piece
// goes there, and nothing into the root of E:.
TEST(Windows, AnOutputNamedByItsDriveAloneIsThatDrivesCurrentDirectory) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    std::filesystem::create_directories(scratch.path("drive/sub"));
    const Bytes unrelated = bytes_of("a file of the drive's root");
    scratch.write("drive/boot.bin", unrelated);
    MappedDrive drive('q', scratch.path("drive"));
    if (!drive.mapped()) {
        GTEST_SKIP() << drive.reason();
    }
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    ASSERT_EQ(run_tool(pack_words("update.img"), scratch.dir().string()).status, 0);
    const RunResult result = run_in_cmd(
        scratch, "cd /d Q:\\sub & cd /d " + windows_path(scratch.dir()) + " & " +
                     tool_windows_path() + " unpack --update_image update.img --output Q:");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("writing Q:\\sub\\boot.bin...\n"), std::string::npos) << result.out;
    EXPECT_EQ(read_file(scratch.path("drive/boot.bin")), unrelated);
    EXPECT_EQ(Scratch::entries_of(scratch.path("drive")),
              (std::vector<std::string>{"boot.bin", "sub"}));
    EXPECT_EQ(Scratch::entries_of(scratch.path("drive/sub")),
              (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin"}));
    EXPECT_EQ(read_file(scratch.path("drive/sub/boot.bin")), pattern(100));
}

// A reader that has gone is no failure to tell anyone about: its lines were not wanted. An
// image that could not be handed over is one, in the words the POSIX build uses.
TEST(Windows, AReaderThatClosesThePipeIsTheBrokenPipe) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    ASSERT_EQ(run_tool(pack_words("update.img"), scratch.dir().string()).status, 0);
    // The reader closes the pipe and is gone before the tool starts: the tool waits for the
    // mark the reader leaves once its end is closed. (Started side by side, a small image
    // could fit into the pipe before a slow reader had gone, and the write succeed.)
    const auto into_a_gone_reader = [](const std::string& command) {
        return "rm -f reader-gone; { until [ -e reader-gone ]; do sleep 0.01; done; " + command +
               "; } | { exec 0<&-; : >reader-gone; }; exit ${PIPESTATUS[0]}";
    };
    const RunResult info = run_shell(into_a_gone_reader("$TOLVANE info --update_image update.img"),
                                     scratch.dir().string());
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, "");
    const RunResult packed =
        run_shell(into_a_gone_reader(
                      "$TOLVANE pack --chip QV86 --loader loader.bin --os_image os.img --output -"),
                  scratch.dir().string());
    EXPECT_EQ(packed.status, 1);
    EXPECT_TRUE(packed.err.ends_with("\ncannot write -: Broken pipe\n")) << packed.err;
}

// cmd leaves wildcards to the program: verify expands them in its image words, in the order a
// listing shows the names, and a word that matches nothing is reported as the name it is.
TEST(Windows, WildcardsInVerifyNameTheMatchingImagesInOrder) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    std::filesystem::create_directory(scratch.path("release"));
    for (const char* name : {"release\\b.img", "release\\A.img", "release\\c.img", "d.img"}) {
        ASSERT_EQ(run_tool(pack_words(name), scratch.dir().string()).status, 0) << name;
    }
    scratch.write("release/notes.txt", bytes_of("not an image"));
    const RunResult result = run_in_cmd(
        scratch, tool_windows_path() + " verify release\\*.img ?.img none*.img release\\n?tes.*");
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(result.out.starts_with(
        "release\\A.img: ok\nrelease\\b.img: ok\nrelease\\c.img: ok\nd.img: ok\n"
        "none*.img: cannot read: No such file or directory\n"
        "release\\notes.txt: not an update image"))
        << result.out;
}

// /? asks for help after a command word too, as it does before one.
TEST(Windows, SlashQuestionMarkAfterACommandWordPrintsItsHelp) {
    SKIP_UNLESS_WINDOWS_TOOL();
    for (const std::string command : {"pack", "unpack", "info", "verify"}) {
        const RunResult asked = run_tool({command, "/?"});
        const RunResult long_form = run_tool({command, "--help"});
        EXPECT_EQ(asked.status, 0) << command << asked.err;
        EXPECT_EQ(asked.out, long_form.out) << command;
        EXPECT_NE(asked.out.find("\n  -h, --help, /?"), std::string::npos) << command << asked.out;
        EXPECT_EQ(asked.err, "") << command;
    }
    // As a value it stays a value.
    const RunResult value = run_tool({"info", "--update_image", "/?"});
    EXPECT_EQ(value.status, 1) << value.out;
}

// One cause, one wording, whichever call met it: the C runtime's, as on POSIX hosts.
TEST(Windows, EachCauseIsWordedOneWay) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    const RunResult verified = run_tool({"verify", "missing.img"}, scratch.dir().string());
    EXPECT_TRUE(verified.out.starts_with("missing.img: cannot read: No such file or directory\n"))
        << verified.out;
    const RunResult packed = run_tool(pack_words("none\\update.img"), scratch.dir().string());
    EXPECT_EQ(packed.out, START + "cannot create none\\update.img: No such file or directory\n");

    // A disk that fills up while the image is written, after the check before writing found
    // room: it is the same "No space left on device" as that check's.
    SmallDisk disk(scratch, 96ull * 1024 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.reason();
    }
    MappedDrive drive('r', disk.path());
    if (!drive.mapped()) {
        GTEST_SKIP() << drive.reason();
    }
    const std::string os_image = scratch.write("big.img", android_package(4096, 1));
    std::filesystem::resize_file(os_image, 64ull * 1024 * 1024);
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::filesystem::remove(disk.path() + "/filler");
        RunningTool tool(pack_words(drive.root() + "update.img", "big.img"),
                         scratch.dir().string());
        ASSERT_TRUE(tool.started());
        bool appeared = false;
        for (int i = 0; i < 20000 && !appeared; ++i) {
            for (const std::string& name : Scratch::entries_of(disk.path())) {
                appeared = appeared || name.starts_with(".update.img.");
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // Another program takes all the room that is left.
        const int filler = ::open((disk.path() + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(filler, 0);
        off_t reserved = 0;
        for (off_t step = 1 << 20; step >= 4096;) {
            if (::posix_fallocate(filler, reserved, step) == 0) {
                reserved += step;
            } else {
                step /= 2;
            }
        }
        ::close(filler);
        const RunResult result = tool.wait();
        if (!appeared || result.status == 0) {
            continue;  // the image was complete before the disk was full
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.out.ends_with("cannot write " + drive.root() +
                                         "update.img: No space left on device\n"))
            << result.out;
        EXPECT_EQ(Scratch::entries_of(disk.path()), std::vector<std::string>{"filler"});
        return;
    }
    GTEST_SKIP() << "each image was complete before the disk could be filled";
}

// The old pieces of an earlier unpack in out, and what they hold.
std::vector<Bytes> write_old_pieces(const Scratch& scratch) {
    std::filesystem::create_directories(scratch.path("out"));
    std::vector<Bytes> pieces;
    for (const char* name : {"boot.bin", "firmware.img", "md5.bin"}) {
        pieces.push_back(bytes_of(std::string("old ") + name));
        scratch.write(std::string("out/") + name, pieces.back());
    }
    return pieces;
}

std::vector<Bytes> pieces_in_out(const Scratch& scratch) {
    return {read_file(scratch.path("out/boot.bin")), read_file(scratch.path("out/firmware.img")),
            read_file(scratch.path("out/md5.bin"))};
}

// Ctrl-C as unpack's pieces take their names: the console handler waits for the commit that
// has begun, so the three are the old set or the new one, never a mix. The signal is sent the
// moment boot.bin changes, between its rename and the others'.
TEST(Windows, CtrlCAsThePiecesTakeTheirNamesLeavesOneSet) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(3000));
    constexpr std::size_t OS_IMAGE_SIZE = 8 * 1024 * 1024;
    scratch.write("os.img", android_package(OS_IMAGE_SIZE, 1));
    ASSERT_EQ(run_tool(pack_words("update.img"), scratch.dir().string()).status, 0);
    const std::vector<Bytes> new_pieces = [&] {
        std::filesystem::create_directory(scratch.path("new"));
        EXPECT_EQ(run_tool({"unpack", "--update_image", "update.img", "--output", "new"},
                           scratch.dir().string())
                      .status,
                  0);
        return std::vector<Bytes>{read_file(scratch.path("new/boot.bin")),
                                  read_file(scratch.path("new/firmware.img")),
                                  read_file(scratch.path("new/md5.bin"))};
    }();
    int caught = 0;
    for (const bool sync : {true, false, true}) {
        const std::vector<Bytes> old_pieces = write_old_pieces(scratch);
        struct stat old_boot {};
        ASSERT_EQ(::stat(scratch.path("out/boot.bin").c_str(), &old_boot), 0);
        std::vector<std::string> args = {"unpack", "--update_image", "update.img", "--output",
                                         "out"};
        if (sync) {
            args.push_back("--sync");
        }
        RunningTool tool(args, scratch.dir().string());
        ASSERT_TRUE(tool.started());
        bool changed = false;
        for (int i = 0; i < 4000000 && !changed; ++i) {
            struct stat now {};
            changed = ::stat(scratch.path("out/boot.bin").c_str(), &now) != 0 ||
                      now.st_ino != old_boot.st_ino;
        }
        if (changed) {
            tool.signal(SIGINT);
        }
        std::optional<RunResult> ended = tool.wait_at_most(std::chrono::seconds(20));
        if (!ended) {
            tool.signal(SIGKILL);
            ended = tool.wait();
        }
        caught += changed ? 1 : 0;
        EXPECT_EQ(settled_entries(scratch.path("out")),
                  (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin"}))
            << sync;
        const std::vector<Bytes> pieces = pieces_in_out(scratch);
        EXPECT_TRUE(pieces == old_pieces || pieces == new_pieces)
            << "sync " << sync << ", status " << ended->status << ": boot.bin "
            << (pieces[0] == new_pieces[0] ? "new" : "old") << ", firmware.img "
            << (pieces[1] == new_pieces[1] ? "new" : "old") << ", md5.bin "
            << (pieces[2] == new_pieces[2] ? "new" : "old");
    }
    EXPECT_GT(caught, 0);
}

// What turns up at an output while the image is written is found at the rename and named for
// what it is; the directory stays.
TEST(Windows, ADirectoryMadeAtTheOutputMeanwhileIsNamedAsOne) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    write_slow_inputs(scratch);
    RunningTool tool(pack_words("update.img"), scratch.dir().string());
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(temporary_image_appears(scratch));
    std::filesystem::create_directory(scratch.path("update.img"));
    const RunResult result = tool.wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with("\ncannot write update.img: Is a directory\n")) << result.out;
    EXPECT_EQ(settled_entries(scratch.dir().string()),
              (std::vector<std::string>{"loader.bin", "os.img", "update.img"}));
    EXPECT_TRUE(std::filesystem::is_directory(scratch.path("update.img")));
}

// When one piece cannot take its name at the end (another program opened it after the check),
// the pieces that already had theirs are put back: the old set stays whole.
TEST(Windows, APieceThatCannotTakeItsNamePutsBackTheOthers) {
    SKIP_UNLESS_WINDOWS_TOOL();
    if (probe_command().empty()) {
        GTEST_SKIP() << "TOLVANE_WINDOWS_PROBE does not name windows_probe.exe";
    }
    Scratch scratch;
    scratch.write("loader.bin", pattern(3000));
    scratch.write("os.img", android_package(300000, 1));
    ASSERT_EQ(run_tool(pack_words("update.img"), scratch.dir().string()).status, 0);
    const std::vector<Bytes> old_pieces = write_old_pieces(scratch);
    // The image comes through a pipe that stops inside the OS image until "go" exists (for at
    // most 10 seconds), so that the holder opens firmware.img after unpack's checks and before
    // the renames.
    std::string tool;
    for (const std::string& word : tool_command()) {
        tool += (tool.empty() ? "" : " ") + word;
    }
    RunningTool unpack({"bash", "-c",
                        "{ head -c 200000 update.img; for i in $(seq 500); do [ -e go ] && break; "
                        "sleep 0.02; done; "
                        "tail -c +200001 update.img; } | " +
                            tool + " unpack --update_image - --output out"},
                       scratch.dir().string(), RunningTool::whole_command);
    ASSERT_TRUE(unpack.started());
    ASSERT_TRUE(unpack.printed("writing out\\firmware.img..."));
    HeldFile held(scratch.path("out/firmware.img"));
    ASSERT_TRUE(held.held());
    scratch.write("go", {});
    const RunResult result = unpack.wait();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(
        result.out.ends_with("\ncannot write out\\firmware.img: in use by another program\n"))
        << result.out;
    EXPECT_EQ(settled_entries(scratch.path("out")),
              (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin"}));
    EXPECT_EQ(pieces_in_out(scratch), old_pieces);
}

// A symbolic link at an output is replaced itself, whoever made it: what it leads to, here a
// file outside the output's folder, keeps its name and its bytes. A link that leads nowhere is
// replaced too.
TEST(Windows, ALinkAtAnOutputIsReplacedAndWhatItLeadsToIsLeftAlone) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    std::filesystem::create_directories(scratch.path("elsewhere"));
    std::filesystem::create_directories(scratch.path("out"));
    const Bytes notes = bytes_of("notes that are no image");
    scratch.write("elsewhere/notes.txt", notes);
    const auto is_link = [](const std::string& path) {
        return std::filesystem::is_symlink(std::filesystem::symlink_status(path));
    };
    for (const std::string target : {"elsewhere/notes.txt", "elsewhere/missing.txt"}) {
        std::filesystem::remove(scratch.path("update.img"));
        std::filesystem::create_symlink(target, scratch.path("update.img"));
        const RunResult packed = run_tool(pack_words("update.img"), scratch.dir().string());
        EXPECT_EQ(packed.status, 0) << target << "\n" << packed.out;
        EXPECT_FALSE(is_link(scratch.path("update.img"))) << target;
        EXPECT_EQ(run_tool({"info", "--update_image", "update.img"}, scratch.dir().string()).status,
                  0)
            << target;
        EXPECT_EQ(read_file(scratch.path("elsewhere/notes.txt")), notes) << target;
        EXPECT_EQ(Scratch::entries_of(scratch.path("elsewhere")),
                  std::vector<std::string>{"notes.txt"})
            << target;
        EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"elsewhere", "loader.bin", "os.img",
                                                               "out", "update.img"}))
            << target;

        // A link planted at one of unpack's pieces.
        std::filesystem::remove(scratch.path("out/boot.bin"));
        std::filesystem::create_symlink("../" + target, scratch.path("out/boot.bin"));
        const RunResult unpacked = run_tool(
            {"unpack", "--update_image", "update.img", "--output", "out"}, scratch.dir().string());
        EXPECT_EQ(unpacked.status, 0) << target << "\n" << unpacked.out;
        EXPECT_FALSE(is_link(scratch.path("out/boot.bin"))) << target;
        EXPECT_EQ(read_file(scratch.path("out/boot.bin")), pattern(100)) << target;
        EXPECT_EQ(read_file(scratch.path("elsewhere/notes.txt")), notes) << target;
        EXPECT_EQ(Scratch::entries_of(scratch.path("out")),
                  (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin"}))
            << target;
    }
}

// repack may write the image over itself: its own read of the image is no other program.
TEST(Windows, RepackOntoTheImageItselfReplacesIt) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    ASSERT_EQ(run_tool(pack_words("update.img"), scratch.dir().string()).status, 0);
    for (const std::string& output : {std::string("update.img"), std::string(".\\update.img"),
                                      windows_path(scratch.path("update.img"))}) {
        const RunResult repacked = run_tool({"repack", "--update_image", "update.img", "--output",
                                             output, "--release_time", "2030-01-02T03:04:05"},
                                            scratch.dir().string());
        EXPECT_EQ(repacked.status, 0) << output << "\n" << repacked.out;
        const RunResult shown =
            run_tool({"info", "--update_image", "update.img"}, scratch.dir().string());
        EXPECT_EQ(shown.status, 0) << output << shown.out;
        EXPECT_NE(shown.out.find("2030-01-02"), std::string::npos) << output << shown.out;
        EXPECT_EQ(settled_entries(scratch.dir().string()),
                  (std::vector<std::string>{"loader.bin", "os.img", "update.img"}))
            << output;
    }
    // Another program that holds it open still keeps it from being replaced.
    if (probe_command().empty()) {
        return;
    }
    const Bytes before = read_file(scratch.path("update.img"));
    HeldFile held(scratch.path("update.img"));
    ASSERT_TRUE(held.held());
    const RunResult refused =
        run_tool({"repack", "--update_image", "update.img", "--output", "update.img"},
                 scratch.dir().string());
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.out.ends_with("cannot create update.img: in use by another program\n"))
        << refused.out;
    EXPECT_EQ(read_file(scratch.path("update.img")), before);
}

// The output made read-only while the image is written is not replaced: the line says so, the
// old file keeps its bytes and its attribute, and no hidden file stays behind.
TEST(Windows, AnOutputMadeReadOnlyDuringTheWriteIsNotReplaced) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    write_slow_inputs(scratch);
    const Bytes previous = bytes_of("previous");
    const std::string output = scratch.write("update.img", previous);
    RunningTool tool(pack_words("update.img"), scratch.dir().string());
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(temporary_image_appears(scratch));
    // What attrib +r does under Wine: the write bits go.
    ASSERT_EQ(::chmod(output.c_str(), 0444), 0);
    const RunResult result = tool.wait();
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_TRUE(result.out.ends_with("\ncannot write update.img: read-only\n")) << result.out;
    EXPECT_EQ(read_file(output), previous);
    struct stat status {};
    ASSERT_EQ(::stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0222, 0u);
    EXPECT_EQ(settled_entries(scratch.dir().string()),
              (std::vector<std::string>{"loader.bin", "os.img", "update.img"}));
}

// "P:p.img" is p.img in the current directory of drive P:, which cmd keeps for each drive, and
// it is found before the image is written.
TEST(Windows, ADriveRelativeOutputOnAnotherDriveLandsInItsCurrentDirectory) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    std::filesystem::create_directories(scratch.path("drive/sub"));
    MappedDrive drive('p', scratch.path("drive"));
    if (!drive.mapped()) {
        GTEST_SKIP() << drive.reason();
    }
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    const std::string in_sub =
        "cd /d P:\\sub & cd /d " + windows_path(scratch.dir()) + " & " + tool_windows_path();
    const RunResult packed =
        run_in_cmd(scratch, in_sub +
                                " pack --chip QV86 --loader loader.bin --os_image os.img "
                                "--output P:p.img");
    EXPECT_EQ(packed.status, 0) << packed.out << packed.err;
    EXPECT_TRUE(packed.out.ends_with("packing P:p.img ok.\n")) << packed.out;
    EXPECT_EQ(Scratch::entries_of(scratch.path("drive")), std::vector<std::string>{"sub"});
    EXPECT_EQ(Scratch::entries_of(scratch.path("drive/sub")), std::vector<std::string>{"p.img"});
    // Written again over the old one, and by repack.
    const RunResult repacked =
        run_in_cmd(scratch, in_sub + " repack --update_image P:p.img --output P:p.img");
    EXPECT_EQ(repacked.status, 0) << repacked.out << repacked.err;
    EXPECT_EQ(Scratch::entries_of(scratch.path("drive/sub")), std::vector<std::string>{"p.img"});
    EXPECT_EQ(run_tool({"info", "--update_image", scratch.path("drive/sub/p.img")}).status, 0);
}

// Outputs that no file can take are refused before anything is written, as on POSIX hosts:
// an empty name, and unpack's directory with a trailing space, which Windows drops from a last
// part ("od " finds od) but not from "od \boot.bin".
TEST(Windows, OutputsNoFileCanTakeAreRefusedBeforeWriting) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(100));
    scratch.write("os.img", android_package(300, 1));
    ASSERT_EQ(run_tool(pack_words("update.img"), scratch.dir().string()).status, 0);
    std::filesystem::create_directory(scratch.path("od"));
    const std::vector<std::string> entries = scratch.entries();
    for (const std::vector<std::string>& args :
         {pack_words(""),
          std::vector<std::string>{"repack", "--update_image", "update.img", "--output", ""}}) {
        const RunResult result = run_tool(args, scratch.dir().string());
        EXPECT_NE(result.status, 0) << args[0];
        EXPECT_EQ(result.out.find("writing"), std::string::npos) << args[0] << "\n" << result.out;
        EXPECT_EQ(scratch.entries(), entries) << args[0];
    }
    const RunResult unpacked = run_tool(
        {"unpack", "--update_image", "update.img", "--output", "od "}, scratch.dir().string());
    EXPECT_EQ(unpacked.status, 1);
    EXPECT_EQ(unpacked.out, "unpacking update.img start...\nod  is not exist\n");
    EXPECT_TRUE(Scratch::entries_of(scratch.path("od")).empty());
}

// A FUSE file system over a scratch directory whose flush of a file NAME to the device waits
// while gates/NAME exists (tests/windows/stalling_fs.py): with --sync each of unpack's pieces is
// flushed once it has its name, so a commit can be held between two renames for as long as a
// test needs.
class StallingDisk {
  public:
    explicit StallingDisk(const Scratch& scratch)
        : path_(scratch.path("stalling")), gates_(scratch.path("gates")) {
        std::filesystem::create_directories(scratch.path("backing"));
        std::filesystem::create_directories(path_);
        std::filesystem::create_directories(gates_);
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            reason_ = "needs /dev/fuse";
            return;
        }
        // Debian's package is for the system's Python, and names the module fusepy.
        if (std::system("/usr/bin/python3 -c 'import fusepy' 2>/dev/null") != 0) {
            reason_ = "needs fusepy (python3-fusepy)";
            return;
        }
        server_ = std::make_unique<RunningTool>(
            std::vector<std::string>{"/usr/bin/python3",
                                     TOLVANE_TESTS_DIR "/windows/stalling_fs.py",
                                     scratch.path("backing"), path_, gates_},
            "", RunningTool::whole_command);
        for (int i = 0; i < 500 && !mounted_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            mounted_ = output_of("grep -c ' " + path_ + " fuse' /proc/mounts") == "1\n";
        }
        if (!mounted_) {
            reason_ = "the FUSE file system did not mount: " + server_->output_so_far();
        }
    }
    ~StallingDisk() {
        for (const std::string& name : Scratch::entries_of(gates_)) {
            std::filesystem::remove(gates_ + "/" + name);
        }
        if (mounted_) {
            run_command({"umount", "-l", path_});
        }
    }
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::string& path() const { return path_; }
    // From now on a flush of name waits.
    void close_gate(const std::string& name) const { write_file(gates_ + "/" + name, {}); }
    // Whether a flush of name waits at its gate (for at most 20 seconds).
    bool waits_at(const std::string& name) const {
        for (int i = 0; i < 2000; ++i) {
            if (std::filesystem::exists(gates_ + "/" + name + ".waiting")) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void open_gate(const std::string& name) const { std::filesystem::remove(gates_ + "/" + name); }
    const std::string& gates() const { return gates_; }

  private:
    std::string path_;
    std::string gates_;
    std::string reason_;
    bool mounted_ = false;
    std::unique_ptr<RunningTool> server_;
};

// Ctrl-C once a commit has begun: the commit finishes, and the run still ends with the status
// of an interrupt, never 0. The test decides the order: the commit is held once the last piece
// has its name, Ctrl-C comes, and the commit is let go. (Wine hands SIGINT to the tool's thread as
// it leaves the held flush, before the rest of the commit, and starts the control handler's
// thread from there: the run ends before that thread reaches the handler unless it waits.)
TEST(Windows, CtrlCDuringACommitEndsWithStatus130) {
    SKIP_UNLESS_WINDOWS_TOOL();
    Scratch scratch;
    scratch.write("loader.bin", pattern(3000));
    scratch.write("os.img", android_package(300000, 1));
    ASSERT_EQ(run_tool(pack_words("update.img"), scratch.dir().string()).status, 0);
    StallingDisk disk(scratch);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.reason();
    }
    const std::string out = disk.path() + "/out";
    std::filesystem::create_directory(out);
    for (int round = 0; round < 4; ++round) {
        for (const char* name : {"boot.bin", "firmware.img", "md5.bin"}) {
            write_file(out + "/" + name, bytes_of(std::string("old ") + name));
        }
        disk.close_gate("md5.bin");
        RunningTool tool(
            {"unpack", "--update_image", "update.img", "--output", windows_path(out), "--sync"},
            scratch.dir().string());
        ASSERT_TRUE(tool.started());
        ASSERT_TRUE(disk.waits_at("md5.bin")) << tool.output_so_far();
        tool.signal(SIGINT);
        disk.open_gate("md5.bin");
        const RunResult result = tool.wait();
        EXPECT_EQ(result.status, 130) << round << "\n" << result.out;
        // The commit finished: the new set, and nothing else.
        EXPECT_EQ(settled_entries(out),
                  (std::vector<std::string>{"boot.bin", "firmware.img", "md5.bin"}));
        EXPECT_EQ(read_file(out + "/boot.bin"), pattern(3000));
        EXPECT_EQ(read_file(out + "/firmware.img"), android_package(300000, 1));
        std::filesystem::remove(disk.gates() + "/md5.bin.waiting");
    }
}

}  // namespace
}  // namespace tolvane::test
