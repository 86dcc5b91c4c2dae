#pragma once
// Runs a program as a child process, the way a player starts it: given
// arguments and environment, its output captured whole, and how it ended.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvra2::test {

struct ChildResult {
    int exit_code = -1;  // -1 when it did not exit normally
    int signal = 0;      // the signal that ended it, or 0
    std::string out;
    std::string err;
    bool timed_out = false;      // killed at the end of its time limit
    long peak_resident_kib = 0;  // the most memory it held at once
};

// Variables to set (a value) or remove (nothing) on top of this process's
// environment.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// arguments[0] is the program's path. A child still running after time_limit
// is killed (timed_out). Throws std::runtime_error when the program cannot be
// started.
ChildResult run_child(const std::vector<std::string>& arguments, const EnvironmentChanges& changes = {},
                      std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// A child that runs while the test works with it (through files, say).
// Destroying it before it was waited for kills it.
class RunningChild {
public:
    RunningChild(const std::vector<std::string>& arguments, const EnvironmentChanges& changes = {});
    ~RunningChild();
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    // Whether it has not ended yet.
    bool running();
    // Waits for its end (killing it at the end of a time limit); its output
    // whole.
    ChildResult wait(std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
    // Ends it with SIGKILL and waits for it.
    ChildResult kill();
    // Sends it a signal (as Ctrl-C or a service manager would), unless it
    // has ended.
    void send_signal(int number);

private:
    struct Files;
    std::unique_ptr<Files> files_;
    std::string program_;
    int pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
    long peak_resident_kib_ = 0;
};

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
// Those of them that start with prefix.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);
// The fields of a line between separators (no field after a last one).
std::vector<std::string> split(const std::string& line, char separator);

}  // namespace kelvra2::test
