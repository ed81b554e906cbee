// SPDX-License-Identifier: MIT
#include "support/run_tool.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "support/scratch.hpp"

// Starts the tool, or another program, as a child process with its output going to files, then
// turns those files and the wait status into a RunResult. Apart from run_shell, the run functions
// build a RunningTool and wait on it; its constructor makes a capture directory and spawns one
// flat argument list. pid_ carries the state: positive while there is a child to signal or reap,
// -1 after a failed start or a finished wait. The capture directory goes with the object, so its
// output has to be read before then.
extern char** environ;

namespace tolvane::test {

// The runner is split at white space, so "wine64 tolvane.exe" gives two words with the tool last;
// an empty runner counts as unset. TOLVANE_BIN is kept as one word, spaces included. The bare
// fallback name is looked up in PATH by posix_spawnp.
std::vector<std::string> tool_command() {
    std::vector<std::string> command;
    if (const char* runner = std::getenv("TOLVANE_TEST_RUNNER");
        runner != nullptr && *runner != '\0') {
        std::istringstream words(runner);
        for (std::string word; words >> word;) {
            command.push_back(word);
        }
        return command;
    }
    const char* binary = std::getenv("TOLVANE_BIN");
    command.emplace_back(binary != nullptr ? binary : "tolvane");
    return command;
}

bool tool_is_windows() {
    // A runner stands in front of the tool, so the last word is the one that tells which build it
    // is.
    return tool_command().back().ends_with(".exe");
}

char tool_separator() {
    return tool_is_windows() ? '\\' : '/';
}

std::string with_tool_separator(const std::string& dir) {
    // For a Windows tool "out/" becomes "out/\", because '/' is not the separator compared with.
    return !dir.empty() && dir.back() == tool_separator() ? dir : dir + tool_separator();
}

namespace {
// What the tool printed, with Windows line ends made plain.
std::string slurp(const std::string& path) {
    // A file that does not exist reads as empty text, which is what happens to out when standard
    // output went to a given descriptor.
    std::ifstream in(path, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a '\r' that stands right before '\n': "a\r\nb\r" becomes "a\nb\r".
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            plain += text[i];
        }
    }
    return plain;
}
}  // namespace

namespace {

// command is taken by value because argv needs writable pointers into strings that stay alive
// until the spawn call returns. Gives the child's pid, or -1 when it could not be started.
int spawn(std::vector<std::string> command, const std::string& working_dir,
          const std::string& out_path, const std::string& err_path, int stdout_fd) {
    std::vector<char*> argv;
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as input, a program that reads standard input gets end of file instead of
    // waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) {
        // The copy made by dup2 does not inherit close-on-exec, so the child keeps it even when
        // stdout_fd was opened with O_CLOEXEC.
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added and before the program is executed. The
    // capture files are therefore opened from the parent's directory, while a relative program
    // path with a slash in it is looked up from working_dir.
    if (!working_dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int status_of(int status) {
    // An end by SIGTERM (15) gives 143, as a shell would report it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int wait_for(int pid) {
    int status = 0;
    // waitpid takes 0 and negative numbers to mean a group of children or any child, so a pid from
    // a failed start must not reach it.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return status_of(status);
}

// The text with each ' closed, escaped and reopened, for a single-quoted shell word.
std::string quoted_for_single(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        // it's becomes it'\''s.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted;
}

std::string temporary_capture_dir() {
    std::string name = (std::filesystem::temp_directory_path() / "tolvane-run-XXXXXX").string();
    // mkdtemp writes the chosen letters over the X's in place, so name is the real path
    // afterwards.
    return ::mkdtemp(name.data()) != nullptr ? name : std::string();
}

// prefix, then the tool, then args.
std::vector<std::string> with_tool(const std::vector<std::string>& prefix,
                                   const std::vector<std::string>& args) {
    std::vector<std::string> command = prefix;
    const std::vector<std::string> tool = tool_command();
    command.insert(command.end(), tool.begin(), tool.end());
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

}  // namespace

RunResult run_tool(const std::vector<std::string>& args, const std::string& working_dir) {
    RunningTool tool(args, working_dir);
    return tool.wait();
}

RunResult run_tool_through(const std::vector<std::string>& prefix,
                           const std::vector<std::string>& args, const std::string& working_dir) {
    RunningTool tool(args, working_dir, prefix);
    return tool.wait();
}

std::optional<std::string> tool_out_of_reach_through(const std::vector<std::string>& prefix) {
    // Starting in "/" keeps a working directory closed to the other user from being the cause of a
    // failure.
    const RunResult probe = run_tool_through(prefix, {"--version"}, "/");
    if (probe.status == 0) {
        return std::nullopt;
    }
    std::string words;
    for (const std::string& word : prefix) {
        words += (words.empty() ? "" : " ") + word;
    }
    // Quotes the first line of the error text; without a line end, find gives npos and substr
    // takes all of it.
    return "the tool cannot be started through `" + words + "` here (status " +
           std::to_string(probe.status) + ": " + probe.err.substr(0, probe.err.find('\n')) +
           "): its directory or libraries are closed to other users";
}

RunResult run_command(const std::vector<std::string>& command, const std::string& working_dir) {
    RunningTool running(command, working_dir, RunningTool::whole_command);
    return running.wait();
}

RunResult run_tool_with_output(BrokenOutput output, const std::vector<std::string>& args,
                               const std::string& working_dir) {
    int fd = -1;
    if (output == BrokenOutput::full_device) {
        fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else {
        int ends[2] = {-1, -1};
        // The read end is closed before the tool starts, so its first write already finds no
        // reader.
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            ::close(ends[0]);
            fd = ends[1];
        }
    }
    if (fd < 0) {
        return {};
    }
    // The prefix type is spelled out because a bare {} would select the WholeCommand constructor
    // and run args without the tool. fd has to stay open until the constructor has spawned; after
    // that the child has its own copy.
    RunningTool tool(args, working_dir, std::vector<std::string>{}, fd);
    ::close(fd);
    return tool.wait();
}

RunningTool::RunningTool(const std::vector<std::string>& args, const std::string& working_dir,
                         const std::vector<std::string>& prefix, int stdout_fd)
    : RunningTool(with_tool(prefix, args), working_dir, whole_command, stdout_fd) {}

RunningTool::RunningTool(const std::vector<std::string>& command, const std::string& working_dir,
                         WholeCommand, int stdout_fd)
    : capture_dir_(temporary_capture_dir()) {
    // capture_dir_ is set in the initializer list because the child's output files are opened
    // inside it during this call.
    pid_ =
        spawn(command, working_dir, capture_dir_ + "/stdout", capture_dir_ + "/stderr", stdout_fd);
}

RunningTool::~RunningTool() {
    // A child nobody waited for is killed and then reaped, so that no process outlives the test
    // and nothing still writes to the directory removed below.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_for(pid_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(capture_dir_, ignored);
}

void RunningTool::signal(int signal_number) const {
    // kill with -1 would signal every process the user may signal, so a finished or unstarted tool
    // is left out here.
    if (pid_ > 0) {
        ::kill(pid_, signal_number);
    }
}

std::string RunningTool::output_so_far() const {
    return slurp(capture_dir_ + "/stdout");
}

bool RunningTool::printed(const std::string& text) const {
    // 20000 naps of 500 microseconds make at least 10 seconds. The end of the tool is not looked
    // at, so missing text costs the whole time.
    for (int i = 0; i < 20000; ++i) {
        if (output_so_far().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

std::optional<RunResult> RunningTool::wait_at_most(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs. The check comes before the
        // clock, so even a limit of 0 looks once.
        const int ended = pid_ > 0 ? ::waitpid(pid_, &status, WNOHANG) : -1;
        if (ended != 0) {
            RunResult result;
            result.status = ended == pid_ ? status_of(status) : -1;
            pid_ = -1;
            result.out = slurp(capture_dir_ + "/stdout");
            result.err = slurp(capture_dir_ + "/stderr");
            return result;
        }
        if (std::chrono::steady_clock::now() >= end) {
            // pid_ stays set, so the caller can still signal the tool or wait again.
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

RunResult RunningTool::wait() {
    RunResult result;
    result.status = wait_for(pid_);
    // The pid is free for reuse once reaped; clearing it keeps the destructor and signal() from
    // hitting a stranger.
    pid_ = -1;
    result.out = slurp(capture_dir_ + "/stdout");
    result.err = slurp(capture_dir_ + "/stderr");
    return result;
}

RunResult run_shell(const std::string& script, const std::string& working_dir) {
    std::string tool;
    for (const std::string& word : tool_command()) {
        tool += (tool.empty() ? "" : " ") + word;
    }
    const std::string capture = temporary_capture_dir();
    // std::system hands the line to sh, which need not know process substitution, hence the inner
    // bash. The assignment in front of it puts TOLVANE in that bash's environment.
    const std::string command = "cd '" + working_dir + "' && TOLVANE='" + tool + "' bash -c '" +
                                quoted_for_single(script) + "' </dev/null >" + capture +
                                "/stdout 2>" + capture + "/stderr";
    RunResult result;
    const int status = std::system(command.c_str());
    result.status = status == -1        ? -1
                    : WIFEXITED(status) ? WEXITSTATUS(status)
                                        : 128 + WTERMSIG(status);
    result.out = slurp(capture + "/stdout");
    result.err = slurp(capture + "/stderr");
    std::error_code ignored;
    std::filesystem::remove_all(capture, ignored);
    return result;
}

std::string md5sum_of(const std::vector<std::uint8_t>& bytes) {
    // Has to outlive the pipe: md5sum reads the file from this directory.
    Scratch scratch;
    const std::string path = scratch.write("data", bytes);
    const std::string command = "md5sum " + path;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    // md5sum prints 32 hexadecimal digits and then the file name.
    return got ? std::string(line, 32) : std::string();
}

std::string output_of(const std::string& command) {
    std::string text;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[4096];
    // Appends by count, so zero bytes in the output are kept. A command that cannot be started
    // gives the same empty text as one that prints nothing.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        text.append(buffer, got);
    }
    ::pclose(pipe);
    return text;
}

std::string regex_quoted(const std::string& text) {
    // "$&" stands for the matched character, so "a.b" becomes "a\.b".
    return std::regex_replace(text, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
}

}  // namespace tolvane::test
