// Other programs run by a workload: the stores' own import tools.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "peers/workload.h"

// Starts a program with its streams redirected, waits for it to end, and reports either its exit
// status or -1 with a text for the caller. A second helper finds a program in the PATH folders,
// because the start itself takes a path and does no search.
extern char** environ;

namespace bench {

// A nonzero exit status comes back with problem untouched, so callers word that case themselves;
// only -1 comes with a text.
int RunTool(const std::vector<std::string>& argv, const std::string& input, std::string* problem) {
    // The argument array needs writable char pointers; args owns those bytes and must stay
    // unchanged until the spawn.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.empty() ? "/dev/null" : input.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *problem = argv[0] + ": cannot start: " + std::strerror(spawned);
        return -1;
    }
    int status = 0;
    // A signal handled here can interrupt the wait while the child still runs, so EINTR waits
    // again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            *problem = argv[0] + ": lost";
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        *problem = argv[0] + ": ended by signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string FindOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty PATH entry means the current folder.
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace bench
