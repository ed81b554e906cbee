// SPDX-License-Identifier: MIT
// A process ended at every step that moves bytes or names: strace stops pack, pack --sync,
// unpack and unpack from a pipe with SIGKILL or SIGINT at the Nth call of each such system
// call. After each stop every output holds its old bytes or the complete new ones, SIGINT
// leaves nothing behind, and the next run removes what SIGKILL left.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/images.hpp"
#include "support/run_tool.hpp"

namespace tolvane::test {
namespace {

// The calls that move bytes or names. openat creates them; fsync and sync_file_range send
// them to the device.
const std::vector<std::string> CALLS = {"write",  "pwrite64", "copy_file_range", "sendfile",
                                        "splice", "fsync",    "fdatasync",       "sync_file_range",
                                        "openat", "linkat",   "renameat2",       "renameat",
                                        "rename", "unlinkat", "unlink"};
// Between two of these a SIGKILL may leave unpack's pieces half renamed: the README names it.
const std::set<std::string> NAMING_CALLS = {"linkat", "renameat2", "renameat", "rename"};

// Runs in a directory of its own each time. The order of outputs matters: the expected new bytes
// are looked up by the same index.
struct Scenario {
    std::string name;
    std::string command;    // a bash command line; $TOOL is the traced tool
    std::string directory;  // where the outputs are, relative to the run's directory
    std::vector<std::string> outputs;
};

// Single quotes keep bash from expanding the word. A quote inside closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
    std::string text = "'";
    for (char c : word) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

std::string tool_words() {
    std::string words;
    for (const std::string& word : tool_command()) {
        words += (words.empty() ? "" : " ") + quoted(word);
    }
    return words;
}

// LeakSanitizer cannot stop a traced process's threads: off under strace.
std::string without_leak_checks() {
    // Options already given are kept, and detect_leaks=0 goes last because the sanitizer lets a
    // later setting win: a=1 becomes 'a=1:detect_leaks=0'. An unset or empty variable adds no
    // leading colon.
    const char* given = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" +
           quoted((given != nullptr && *given != '\0' ? std::string(given) + ":" : "") +
                  "detect_leaks=0");
}

// In a session of its own: strace keeps its child stopped until it has taken hold of it, and the
// kernel sends SIGHUP to the stopped members of a process group that becomes orphaned, as the
// test run's group does when a timeout that adopted one of its processes ends. Under load the
// sweep saw tools end with status 129 instead of the stop it asked for.
RunResult run_bash(const std::string& script, const std::string& directory) {
    return run_command(
        {"setsid", "--wait", "bash", "-c", "export SOURCE_DATE_EPOCH=1700000000; " + script},
        directory);
}

// Each pass searches from the start again, so tool must not contain $TOOL itself or the loop would
// not end.
std::string with_tool(std::string command, const std::string& tool) {
    for (std::size_t at; (at = command.find("$TOOL")) != std::string::npos;) {
        command.replace(at, 5, tool);
    }
    return command;
}

// scenario points into the test's array, which must outlive the stops. nth starts at 1.
struct Stop {
    const Scenario* scenario;
    std::string call;
    int nth;
    int signal_number;
};

// violation and left_after_next fail the test; the other two flags are only counted. why keeps the
// last reason found, as later checks overwrite earlier ones.
struct Outcome {
    bool violation = false;
    std::string why;
    bool left_something = false;  // after the stopped run
    bool left_after_next = false;
    bool half_renamed = false;
};

// The order of calls is fixed: prepare stores what a scenario should produce, calls_made finds
// where to stop it, and only then may run be called, from several threads at once. By then the
// maps are only read, so they need no lock; an unprepared scenario would make fresh_ insert while
// other threads read it.
class KillSweep {
  public:
    // The image packed here is the input of the unpack scenarios. A constructor cannot use ASSERT,
    // so the result waits for ready(). scratch is held by reference and must outlive the sweep.
    explicit KillSweep(const Scratch& scratch) : scratch_(scratch) {
        write_file(scratch.path("loader.bin"), pattern(1000, 3));
        // Large enough for several writes of each piece.
        write_file(scratch.path("os.img"), android_package(700 * 1024, 1));
        const RunResult made = run_bash(tool_words() +
                                            " pack --chip QV86 --loader loader.bin --os_image "
                                            "os.img --output update.img",
                                        scratch.dir().string());
        made_ = made.status == 0;
    }
    bool ready() const { return made_; }

    // The bytes each output of a scenario holds before and after a complete run.
    void prepare(const Scenario& scenario) {
        const std::string directory = fresh_directory("reference-" + scenario.name);
        const RunResult result = run_bash(with_tool(scenario.command, tool_words()), directory);
        EXPECT_EQ(result.status, 0) << scenario.name << ": " << result.out << result.err;
        entries_[scenario.name] = Scratch::entries_of(directory + "/" + scenario.directory);
        for (const std::string& output : scenario.outputs) {
            fresh_[scenario.name].push_back(
                read_file(directory + "/" + scenario.directory + "/" + output));
        }
    }

    // The calls of a complete run to stop at: for each call, the Nth of a thread (strace counts
    // each thread's calls apart). Opening the system's own files (libraries, /proc) is left
    // out: it moves nothing of the user's.
    std::map<std::string, std::set<int>> calls_made(const Scenario& scenario) {
        const std::string directory = fresh_directory("count-" + scenario.name);
        const std::string trace = directory + ".trace";
        std::string traced_calls;
        for (const std::string& call : CALLS) {
            traced_calls += (traced_calls.empty() ? "" : ",") + call;
        }
        // -f follows threads and children, and -o keeps the trace apart from the tool's output.
        // Only $TOOL is wrapped, so cat in the pipe scenario is not traced.
        const std::string tool = "env " + without_leak_checks() + " strace -f -qq -o " +
                                 quoted(trace) + " -e trace=" + traced_calls + " " + tool_words();
        const RunResult result = run_bash(with_tool(scenario.command, tool), directory);
        EXPECT_EQ(result.status, 0) << result.err;
        std::map<std::pair<std::string, std::string>, int> per_thread;
        std::map<std::string, std::set<int>> stops;
        std::ifstream lines(trace);
        // With -f and -o each line begins with the thread's number. A call interrupted by another
        // thread appears again as a "resumed" line, which does not match and so is not counted
        // twice.
        const std::regex call_line(R"(^(\d+) +([a-z0-9_]+)\()");
        const std::regex system_file(R"(^\d+ +openat\(AT_FDCWD, "/(usr|lib|etc|proc|sys|dev)/)");
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_search(line, match, call_line)) {
                // The count goes up before system files are sorted out, because strace's own count
                // includes them: if a thread opens a library first and loader.bin second, the stop
                // is openat 2. Equal numbers from several threads merge in the set.
                const int nth = ++per_thread[{match[1], match[2]}];
                if (!std::regex_search(line, system_file)) {
                    stops[match[2]].insert(nth);
                }
            }
        }
        return stops;
    }

    // index gives every stop its own directory. The command is stopped, the outputs are judged,
    // then the same command runs untraced over whatever was left.
    Outcome run(const Stop& stop, std::size_t index) {
        const Scenario& scenario = *stop.scenario;
        const std::string directory = fresh_directory("stop-" + std::to_string(index));
        // For the third write this reads write:signal=KILL:when=3. A number without a plus sign
        // means that one call and no later ones, in each thread.
        const std::string inject = stop.call +
                                   ":signal=" + (stop.signal_number == SIGKILL ? "KILL" : "INT") +
                                   ":when=" + std::to_string(stop.nth);
        const std::string tool = "env " + without_leak_checks() +
                                 " strace -f -qq -o /dev/null -e trace=" + stop.call +
                                 " -e inject=" + inject + " " + tool_words();
        const RunResult stopped = run_bash(with_tool(scenario.command, tool), directory);
        Outcome outcome;
        const std::string outputs = directory + "/" + scenario.directory;
        // Reads the files afresh at each call: after the stop and after the next run. With
        // boot.bin new and the other two old, kinds is {0, 1} and the result 2. outputs must not
        // be empty, or begin() has nothing to point at.
        const auto state = [&] {
            // 0: all old, 1: all new, 2: a mixture of whole files, -1: a file that is neither
            std::set<int> kinds;
            for (std::size_t i = 0; i < scenario.outputs.size(); ++i) {
                const Bytes now = read_file(outputs + "/" + scenario.outputs[i]);
                kinds.insert(now == old_bytes(scenario.outputs[i]) ? 0
                             : now == fresh_[scenario.name][i]     ? 1
                                                                   : -1);
            }
            return kinds.contains(-1) ? -1 : kinds.size() > 1 ? 2 : *kinds.begin();
        };
        const int after_stop = state();
        if (after_stop == -1) {
            outcome.violation = true;
            outcome.why = "an output holds neither its old nor its new bytes";
        } else if (after_stop == 2) {
            // Set for both signals, but excused only when SIGKILL fell on a naming call: several
            // files cannot take their names in one step.
            outcome.half_renamed = true;
            if (stop.signal_number != SIGKILL || !NAMING_CALLS.contains(stop.call)) {
                outcome.violation = true;
                outcome.why = "the outputs are a mixture of old and new";
            }
        }
        // Death by a signal shows as 128 plus its number: 137 for SIGKILL, 130 for SIGINT. Zero is
        // accepted too, since a thread may make fewer calls than in the counting run and never
        // reach the Nth.
        if (stopped.status != 0 && stopped.status != 128 + stop.signal_number) {
            outcome.violation = true;
            outcome.why = "status " + std::to_string(stopped.status) + ": " + stopped.err;
        }
        // fresh_directory puts an old file under every output's name, so the list is the same
        // before and after a complete run, and any difference is an extra or lost file.
        outcome.left_something = Scratch::entries_of(outputs) != expected_entries(scenario);
        if (outcome.left_something && stop.signal_number != SIGKILL) {
            outcome.violation = true;
            outcome.why = "SIGINT left a file behind";
        }
        const RunResult next = run_bash(with_tool(scenario.command, tool_words()), directory);
        outcome.left_after_next = Scratch::entries_of(outputs) != expected_entries(scenario);
        // Old bytes are no longer enough here: the run after a stop has to succeed and leave all
        // outputs new.
        if (next.status != 0 || state() != 1) {
            outcome.violation = true;
            outcome.why = "the next run failed: " + next.out + next.err;
        }
        return outcome;
    }

  private:
    // The text holds the output's name, so a piece that ends up under another piece's name counts
    // as neither old nor new.
    static Bytes old_bytes(const std::string& output) { return bytes_of("old " + output); }

    std::vector<std::string> expected_entries(const Scenario& scenario) const {
        return entries_.at(scenario.name);
    }

    // name must be unused, because copy_file refuses to replace a file. The old outputs of pack
    // and unpack are laid out for every scenario.
    std::string fresh_directory(const std::string& name) {
        const std::string directory = scratch_.path(name);
        std::filesystem::create_directories(directory + "/out");
        for (const char* input : {"loader.bin", "os.img"}) {
            std::filesystem::copy_file(scratch_.path(input), directory + "/" + input);
        }
        // The image unpack reads stays outside the directories it writes.
        write_file(directory + "/update.img", old_bytes("update.img"));
        for (const std::string output : {"boot.bin", "firmware.img", "md5.bin"}) {
            write_file(directory + "/out/" + output, old_bytes(output));
        }
        return directory;
    }

    const Scratch& scratch_;
    bool made_ = false;
    // Keyed by scenario name, each vector in the order of the scenario's outputs. prepare appends
    // to it, so it is called once per scenario.
    std::map<std::string, std::vector<Bytes>> fresh_;
    std::map<std::string, std::vector<std::string>> entries_;  // after a complete run
};

TEST(KillSweep, EveryStopLeavesTheOldOrTheNewOutputsAndTheNextRunCleansUp) {
    SKIP_UNLESS_POSIX_TOOL();
    if (std::system("command -v strace >/dev/null") != 0) {
        GTEST_SKIP() << "needs strace";
    }
    Scratch scratch;
    KillSweep sweep(scratch);
    ASSERT_TRUE(sweep.ready());
    const std::string image = quoted(scratch.path("update.img"));
    const std::string pack =
        "$TOOL pack --chip QV86 --loader loader.bin --os_image os.img --output update.img";
    // Without pipefail bash reports the status of the last command in a pipe, so the pipe scenario
    // gives the tool's status and not cat's.
    const Scenario scenarios[] = {
        {"pack", pack, ".", {"update.img"}},
        {"pack-sync", pack + " --sync", ".", {"update.img"}},
        {"unpack",
         "$TOOL unpack --update_image " + image + " --output out",
         "out",
         {"boot.bin", "firmware.img", "md5.bin"}},
        {"unpack-pipe",
         "cat " + image + " | $TOOL unpack --update_image - --output out",
         "out",
         {"boot.bin", "firmware.img", "md5.bin"}},
    };
    std::vector<Stop> stops;
    for (const Scenario& scenario : scenarios) {
        sweep.prepare(scenario);
        for (const auto& [call, nths] : sweep.calls_made(scenario)) {
            for (int nth : nths) {
                for (int signal_number : {SIGKILL, SIGINT}) {
                    stops.push_back({&scenario, call, nth, signal_number});
                }
            }
        }
    }
    // An empty trace would give no stops and let the test pass without testing anything; this
    // catches it.
    ASSERT_GT(stops.size(), 100u);
    std::vector<Outcome> outcomes(stops.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    // hardware_concurrency() may be 0 when unknown, which becomes 1 worker; 8 processors give 4,
    // and 32 are held to 6.
    const unsigned parallel = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 6u);
    for (unsigned w = 0; w < parallel; ++w) {
        workers.emplace_back([&] {
            // fetch_add gives every index to exactly one worker, and each writes only its own
            // element of outcomes, so no lock is needed. The vector must not change size while
            // they run.
            for (std::size_t i; (i = next.fetch_add(1)) < stops.size();) {
                outcomes[i] = sweep.run(stops[i], i);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    int violations = 0;
    int left = 0;
    int left_after_next = 0;
    int half_renamed = 0;
    for (std::size_t i = 0; i < stops.size(); ++i) {
        const Outcome& outcome = outcomes[i];
        violations += outcome.violation;
        left += outcome.left_something;
        left_after_next += outcome.left_after_next;
        half_renamed += outcome.half_renamed;
        EXPECT_FALSE(outcome.violation)
            << stops[i].scenario->name << " " << stops[i].call << " #" << stops[i].nth << " "
            << (stops[i].signal_number == SIGKILL ? "SIGKILL" : "SIGINT") << ": " << outcome.why;
        EXPECT_FALSE(outcome.left_after_next)
            << stops[i].scenario->name << " " << stops[i].call << " #" << stops[i].nth
            << ": the next run left a temporary";
    }
    std::cout << "kill sweep: " << stops.size() << " stops, " << violations << " violations, "
              << left << " left a temporary (SIGKILL), " << half_renamed
              << " half renamed (SIGKILL between renames), " << left_after_next
              << " leftovers after the next run\n";
}

}  // namespace
}  // namespace tolvane::test
