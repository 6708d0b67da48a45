#pragma once
// Starting a peer process for a test so that it never outlives the test
// program: the owner ends it by pid when it goes, and the kernel kills it
// when the test program dies without running any destructor (a crash, a
// kill). The second needs the thread that started the peer to live as long
// as the peer: a test's own thread does.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace zoduraz::testing {

struct SpawnFds {
    int in = -1;   // the peer's standard input; -1: the test's own
    int out = -1;  // its standard output; -1: the test's own
    int err = -1;  // its standard error; -1: the test's own
};

// `name` as execvp would find it: itself when it holds a "/", else the first
// executable of that name along PATH; empty when there is none.
inline std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t pos = 0; pos <= dirs.size();) {
        size_t colon = dirs.find(':', pos);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(pos, colon - pos);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = colon + 1;
    }
    return {};
}

// Starts argv[0] (found along PATH) with `argv`, the given descriptors, the
// working folder `cwd` (empty: the test's own) and `env` (null: the test's
// environment). Gives its pid, or -1 with errno set when it cannot start.
// The peer gets SIGKILL when the thread that started it ends.
inline pid_t spawn_peer(const std::vector<std::string>& argv, SpawnFds fds = {}, const std::string& cwd = {},
                        char** env = nullptr) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    const std::string program = find_program(argv[0]);
    if (program.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<std::string> args = argv;
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    char** envp = env ? env : environ;
    // The child tells an exec failure through this pipe, closed by the exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the test program went before the line above
        if (fds.in >= 0) ::dup2(fds.in, 0);
        if (fds.out >= 0) ::dup2(fds.out, 1);
        if (fds.err >= 0) ::dup2(fds.err, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execve(program.c_str(), av.data(), envp);
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    int e = 0;
    ssize_t n;
    do n = ::read(report[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        errno = e;
        return -1;
    }
    return pid;
}

}  // namespace zoduraz::testing
