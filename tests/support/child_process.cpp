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

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& arguments, const EnvironmentChanges& changes,
                      std::optional<std::chrono::milliseconds> time_limit) {
    // Files rather than pipes: nothing can block however much it writes.
    const TempFolder folder;
    const std::filesystem::path out_path = folder.path() / "out";
    const std::filesystem::path err_path = folder.path() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> argument_texts = arguments;
    std::vector<std::string> environment = environment_with(changes);
    std::vector<char*> argv = pointers(argument_texts);
    std::vector<char*> envp = pointers(environment);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("Cannot start " + arguments[0] + ": " + std::strerror(spawned));

    ChildResult result;
    int status = 0;
    rusage usage{};
    std::optional<std::chrono::steady_clock::time_point> give_up;
    if (time_limit) give_up = std::chrono::steady_clock::now() + *time_limit;
    for (;;) {
        const pid_t ended = ::wait4(child, &status, give_up ? WNOHANG : 0, &usage);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) throw std::runtime_error("Cannot wait for " + arguments[0]);
        if (ended != 0) continue;
        if (give_up && std::chrono::steady_clock::now() >= *give_up) {
            ::kill(child, SIGKILL);
            result.timed_out = true;
            give_up.reset();  // now wait for the killed child
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    result.peak_resident_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = read_whole(out_path);
    result.err = read_whole(err_path);
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace kelvra2::test
