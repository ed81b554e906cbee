// Runs the built tolvane binary as a user would, capturing what it prints and its status.
// TOLVANE_BIN names the binary; TOLVANE_RUNNER, when set, is put in front of it (a Wine
// loader, for instance), so the same tables run on every host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::test {

struct RunResult {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

RunResult run_tool(const std::vector<std::string>& args, const std::string& working_dir = "");

// Where the tool lives, for tests that must start it themselves.
std::vector<std::string> tool_command();

// The tool started in the background, for tests that signal it while it works.
class RunningTool {
  public:
    RunningTool(const std::vector<std::string>& args, const std::string& working_dir);
    ~RunningTool();
    bool started() const { return pid_ > 0; }
    void signal(int signal_number) const;
    // Waits for the end and returns the status as RunResult does, with what was printed.
    RunResult wait();

  private:
    int pid_ = -1;
    std::string capture_dir_;
};

// What the system's md5sum says of these bytes: an oracle independent of the tool.
std::string md5sum_of(const std::vector<std::uint8_t>& bytes);

}  // namespace tolvane::test
