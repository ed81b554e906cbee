// SPDX-License-Identifier: MIT
// Runs the built tolvane binary as a user would, capturing what it prints and its status.
// TOLVANE_BIN names the binary. TOLVANE_TEST_RUNNER, when set, is the whole command to run
// instead ("/usr/lib/wine/wine64 build/windows/tolvane.exe"), so the same tables run against
// every host's build.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::test {

struct RunResult {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;  // line ends as "\n" on every host
    std::string err;
};

// Whether the tool under test is a Windows build, and the path separator unpack uses there.
bool tool_is_windows();
char tool_separator();
// dir with the separator unpack puts behind it: only the last character is looked at.
std::string with_tool_separator(const std::string& dir);

// Skips a test that needs POSIX semantics (signals, permission bits, symbolic links, tmpfs)
// when the tool under test is not a POSIX build.
#define SKIP_UNLESS_POSIX_TOOL()                                                        \
    do {                                                                                \
        if (::tolvane::test::tool_is_windows()) {                                       \
            GTEST_SKIP() << "needs POSIX behaviour of the tool; this build is Windows"; \
        }                                                                               \
    } while (false)

RunResult run_tool(const std::vector<std::string>& args, const std::string& working_dir = "");
// The same, started through a command that runs the rest as another user
// ({"setpriv", "--reuid=nobody", ...}).
RunResult run_tool_through(const std::vector<std::string>& prefix,
                           const std::vector<std::string>& args, const std::string& working_dir);
// Why the tool cannot be started through prefix (another user), or nothing when it can: a
// checkout under a directory only its owner may enter, or libraries kept there, leave the
// second user unable to load it, which is the machine's state and not the tool's fault.
std::optional<std::string> tool_out_of_reach_through(const std::vector<std::string>& prefix);
// Runs another program (command[0] and its arguments) the same way.
RunResult run_command(const std::vector<std::string>& command, const std::string& working_dir = "");

// Where the tool's standard output goes when it is not captured.
enum class BrokenOutput {
    full_device,  // /dev/full: every write fails with "No space left on device"
    closed_pipe,  // a pipe whose reader has gone, as after `| head -1`
};
// Runs the tool with its standard output unwritable; RunResult::out stays empty.
RunResult run_tool_with_output(BrokenOutput output, const std::vector<std::string>& args,
                               const std::string& working_dir = "");

// Where the tool lives, for tests that must start it themselves.
std::vector<std::string> tool_command();

// The tool started in the background, for tests that signal it while it works.
class RunningTool {
  public:
    // prefix runs before the tool ({"strace", ...}); stdout_fd, when not -1, is the tool's
    // standard output instead of a capture file.
    RunningTool(const std::vector<std::string>& args, const std::string& working_dir,
                const std::vector<std::string>& prefix = {}, int stdout_fd = -1);
    // Another program: command[0] and its arguments.
    enum WholeCommand { whole_command };
    RunningTool(const std::vector<std::string>& command, const std::string& working_dir,
                WholeCommand, int stdout_fd = -1);
    ~RunningTool();
    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    void signal(int signal_number) const;
    // What it has printed on standard output so far.
    std::string output_so_far() const;
    // Waits until the tool has printed text on standard output (for at most a few seconds).
    bool printed(const std::string& text) const;
    // Waits for the end and returns the status as RunResult does, with what was printed.
    RunResult wait();
    // The same, unless it is still running after limit; then it is left to the destructor.
    std::optional<RunResult> wait_at_most(std::chrono::milliseconds limit);

  private:
    int pid_ = -1;
    std::string capture_dir_;
};

// Runs a bash script in working_dir, with TOLVANE set to the command that starts the tool
// (unquoted it splits into the runner's words), for pipelines, redirects, named pipes and
// process substitution as a user types them.
RunResult run_shell(const std::string& script, const std::string& working_dir);

// What the system's md5sum says of these bytes: an oracle independent of the tool.
std::string md5sum_of(const std::vector<std::uint8_t>& bytes);

// Runs a shell command line and returns what it printed on standard output.
std::string output_of(const std::string& command);

// text with every character that means something in a regular expression escaped.
std::string regex_quoted(const std::string& text);

}  // namespace tolvane::test
