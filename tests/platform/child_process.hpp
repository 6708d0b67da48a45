#pragma once
// A child process for the tests: started with its own environment and
// working directory, standard output and error captured, killed when the
// object goes away, and by the kernel when the test program dies.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zoduraz::testing {

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is also the program path unless `program` is set
    std::string program;
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::vector<std::string> unset_env;
    std::filesystem::path cwd;  // empty: the test's own
    bool remove_cwd = false;    // chdir into `cwd`, then remove it before exec
};

class Child {
public:
    explicit Child(const SpawnOptions& o) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            if (o.env.count(key)) continue;
            bool drop = false;
            for (const auto& u : o.unset_env) drop |= (u == key);
            if (!drop) env_strings.push_back(kv);
        }
        for (const auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = o.argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::string program = o.program.empty() ? o.argv.at(0) : o.program;
        std::string cwd = o.cwd.string();
        started_ = std::chrono::steady_clock::now();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Killed with the test program, also when it dies without ending it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(123);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(120);
            if (o.remove_cwd && ::rmdir(cwd.c_str()) != 0) ::_exit(121);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(122);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
    }

    ~Child() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    pid_t pid() const { return pid_; }

    // The next line of standard output that starts with `prefix`, waiting
    // at most `timeout`; nullopt when none came.
    std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            size_t lf;
            while ((lf = out_buf_.find('\n')) != std::string::npos) {
                std::string line = out_buf_.substr(0, lf);
                out_buf_.erase(0, lf + 1);
                seen_.push_back(line);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            if (!pump(out_, out_buf_)) {
                if (out_buf_.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    if (exit_code_ || poll_exit()) return std::nullopt;
                }
            }
        }
    }

    // The exit code, waiting at most `timeout`; nullopt when still running
    // (or ended by a signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!poll_exit()) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return exit_code_;
    }

    // Time from the start to the exit (valid after wait_exit gave a code).
    std::chrono::milliseconds run_time() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
    }

    std::string all_stderr() {
        pump(err_, err_buf_);
        return err_buf_;
    }
    std::string all_stdout() {
        pump(out_, out_buf_);
        std::string all;
        for (const auto& l : seen_) all += l + "\n";
        return all + out_buf_;
    }

    void kill_hard() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        exit_code_ = -9;
    }

private:
    static bool pump(int fd, std::string& buf) {
        char tmp[4096];
        bool any = false;
        while (true) {
            ssize_t n = ::read(fd, tmp, sizeof tmp);
            if (n <= 0) break;
            buf.append(tmp, static_cast<size_t>(n));
            any = true;
        }
        return any;
    }

    bool poll_exit() {
        if (exit_code_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        ended_ = std::chrono::steady_clock::now();
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        pump(out_, out_buf_);
        pump(err_, err_buf_);
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_buf_, err_buf_;
    std::vector<std::string> seen_;
    std::optional<int> exit_code_;
    std::chrono::steady_clock::time_point started_, ended_;
};

}  // namespace zoduraz::testing
