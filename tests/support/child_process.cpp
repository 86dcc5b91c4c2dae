/*
 * Starts a program with posix_spawn, its input from /dev/null and its two outputs sent to files in
 * a temporary folder, and collects them once it has ended. The constructor spawns; running() polls
 * and wait() blocks or polls, and whichever of them reaps the child with wait4 stores its status
 * and peak memory and sets ended_. That flag guards later waits and signals, because a reaped pid
 * may belong to another process. wait() then builds the result from the stored status and the
 * files, so it can be called again; kill(), the destructor and run_child go through it.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_folder.hpp"

extern char** environ;

namespace kelvra2::test {
namespace {

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at the first '=', so "A=b=c" gives A the value "b=c"; an entry without one is dropped.
// Changes apply in order, so a later one for the same name wins.
std::vector<std::string> environment_with(const EnvironmentChanges& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals != nullptr) variables[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
    }
    for (const auto& [name, value] : changes) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    return entries;
}

// The pointers lead into texts, which must outlive the result unmodified; the null at the end is
// the terminator posix_spawn needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

// Files rather than pipes: nothing can block however much it writes.
struct RunningChild::Files {
    // Declared first because out and err are initialised from it.
    TempFolder folder;
    std::filesystem::path out = folder.path() / "out";
    std::filesystem::path err = folder.path() / "err";
};

RunningChild::RunningChild(const std::vector<std::string>& arguments, const EnvironmentChanges& changes)
    : files_(std::make_unique<Files>()), program_(arguments.at(0)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, files_->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, files_->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> argument_texts = arguments;
    std::vector<std::string> environment = environment_with(changes);
    std::vector<char*> argv = pointers(argument_texts);
    std::vector<char*> envp = pointers(environment);
    pid_t child = 0;
    // argv[0] is taken as a path, with no search of PATH. The error number is returned rather than
    // left in errno, hence strerror(spawned).
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("Cannot start " + program_ + ": " + std::strerror(spawned));
    // Set only on success: a throwing constructor runs no destructor, so kill() is not reached
    // with pid_ still at -1.
    pid_ = child;
}

RunningChild::~RunningChild() {
    if (!ended_) kill();
}

bool RunningChild::running() {
    if (ended_) return false;
    rusage usage{};
    // WNOHANG makes wait4 return 0 while the child runs; a match means it is reaped, and its
    // status is kept for wait().
    if (::wait4(pid_, &status_, WNOHANG, &usage) == pid_) {
        ended_ = true;
        peak_resident_kib_ = usage.ru_maxrss;
    }
    return !ended_;
}

ChildResult RunningChild::wait(std::optional<std::chrono::milliseconds> time_limit) {
    ChildResult result;
    std::optional<std::chrono::steady_clock::time_point> give_up;
    if (time_limit) give_up = std::chrono::steady_clock::now() + *time_limit;
    while (!ended_) {
        rusage usage{};
        // Blocks without a limit; with one it polls, about every 5 ms.
        const pid_t ended = ::wait4(pid_, &status_, give_up ? WNOHANG : 0, &usage);
        if (ended == pid_) {
            ended_ = true;
            peak_resident_kib_ = usage.ru_maxrss;
            break;
        }
        if (ended < 0 && errno != EINTR) throw std::runtime_error("Cannot wait for " + program_);
        if (ended != 0) continue;
        if (give_up && std::chrono::steady_clock::now() >= *give_up) {
            ::kill(pid_, SIGKILL);
            result.timed_out = true;
            give_up.reset();  // now wait for the killed child
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    result.peak_resident_kib = peak_resident_kib_;
    if (WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
    result.out = read_whole(files_->out);
    result.err = read_whole(files_->err);
    return result;
}

ChildResult RunningChild::kill() {
    if (!ended_) ::kill(pid_, SIGKILL);
    return wait();
}

void RunningChild::send_signal(int number) {
    if (!ended_) ::kill(pid_, number);
}

ChildResult run_child(const std::vector<std::string>& arguments, const EnvironmentChanges& changes,
                      std::optional<std::chrono::milliseconds> time_limit) {
    RunningChild child(arguments, changes);
    return child.wait(time_limit);
}

// A last line without a line feed counts too: "a\n\nb" gives "a", "" and "b", and an empty text
// gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(text)) {
        if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
}

// "a,,b," split at ',' gives "a", "" and "b".
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, separator);) fields.push_back(field);
    return fields;
}

}  // namespace kelvra2::test
