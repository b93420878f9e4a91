/*
 * Runs a child process to its end and reads facts about the current process from /proc. run_child
 * builds the argument and environment arrays, spawns the child, drains its output if asked, and
 * reaps it last. That order matters, since a child blocked on a full pipe would never exit.
 */
#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace toravine::bench {

namespace {

// Ties the spawn actions to a scope, so the early returns in run_child release them as well.
class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

}  // namespace

std::optional<ChildRun> run_child(const std::vector<std::string>& argv, bool capture_output,
                                  const std::vector<std::string>& extra_env) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** at = environ; *at != nullptr; ++at) env.push_back(*at);
    // The pointers refer to the caller's strings, which outlive the spawn. Entries are appended
    // after the inherited ones, and an equal name is not replaced.
    for (const std::string& entry : extra_env) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    SpawnActions actions;
    if (capture_output) {
        // O_CLOEXEC closes both pipe ends in the child at exec, while the copy that dup2 puts on
        // standard output stays open.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
        ::posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);
    }
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), env.data());
    // The parent must drop its write end, or the read loop below would never see the end of the
    // output.
    if (capture_output) ::close(pipe_fds[1]);
    if (spawned != 0) {
        if (capture_output) ::close(pipe_fds[0]);
        return std::nullopt;
    }

    ChildRun run;
    if (capture_output) {
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            run.output.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(pipe_fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // A child killed by a signal has no exit status and yields -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

long peak_resident_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        // strtol skips the blanks after the label and stops at the unit, so "VmHWM:   5120 kB"
        // gives 5120.
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(status);
    return kib;
}

std::string own_executable() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return "deploy_bench";
    // readlink adds no terminating zero, so the length it returned sets the end of the string.
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace toravine::bench
