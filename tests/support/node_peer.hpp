#pragma once
// A peer script (tests/peers/...) run with node as a child process: it
// reports "PORT <n>" on its first line, then one JSON object per line, which
// are kept for the test to wait on; it takes control commands on stdin, one
// a line. Closing stdin ends it; a peer that does not go is killed by pid,
// and the kernel kills it when the test program dies (support/spawn.hpp).
// ZODURAZ_NODE names the node binary (default: node on PATH).

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/spawn.hpp"

namespace zoduraz::testing {

class NodePeer {
public:
    using json = nlohmann::json;

    NodePeer(const std::string& script, std::vector<std::string> args) {
        signal(SIGPIPE, SIG_IGN);  // a peer that died must fail the test, not kill it
        int in_pipe[2], out_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

        std::vector<std::string> argv_s{node_binary(), script};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        pid_ = spawn_peer(argv_s, {.in = in_pipe[0], .out = out_pipe[1]});
        const int e = errno;
        close(in_pipe[0]);
        close(out_pipe[1]);
        if (pid_ < 0) {
            close(in_pipe[1]);
            close(out_pipe[0]);
            throw std::runtime_error(std::string("cannot start node: ") + std::strerror(e));
        }
        in_fd_ = in_pipe[1];
        out_fd_ = out_pipe[0];
        reader_ = std::thread([this] { read_loop(); });

        bool reported;
        {
            std::unique_lock lock(mutex_);
            reported = cv_.wait_for(lock, kWait, [this] { return port_seen_ || eof_; }) && port_seen_;
        }
        if (!reported) {
            // Ended here, as the destructor (which does not run for an object
            // that was never made) would: a reader thread left running would
            // end the whole test program, not fail the one test.
            shut_down();
            throw std::runtime_error("the peer " + script + " did not report its port");
        }
    }
    ~NodePeer() { shut_down(); }
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    int port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

    // One control command (see the peer's README). Each command is
    // acknowledged by a "control" line; waiting for it means the command has
    // been carried out when this returns. A peer that could not carry it out
    // (unknown, failed, nobody to send it to) says so with a "control-error"
    // line, and the test fails here.
    void command(const std::string& line) {
        std::string cmd = line.substr(0, line.find(' '));
        auto count = [&](const char* ev) {
            std::size_t n = 0;
            for (auto& j : lines_)
                if (j.value("ev", "") == ev && j.value("cmd", "") == cmd) ++n;
            return n;
        };
        auto acks = [&] { return count("control"); };
        auto errors = [&] { return count("control-error"); };
        std::size_t before, errors_before;
        {
            std::lock_guard lock(mutex_);
            before = acks();
            errors_before = errors();
        }
        std::string l = line + "\n";
        const char* p = l.data();
        std::size_t left = l.size();
        while (left > 0) {
            ssize_t n = write(in_fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the peer's stdin is gone");
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        std::unique_lock lock(mutex_);
        const bool answered =
            cv_.wait_for(lock, kWait, [&] { return acks() > before || errors() > errors_before || eof_; });
        if (answered && errors() > errors_before) {
            std::string reason;
            for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
                if (it->value("ev", "") == "control-error" && it->value("cmd", "") == cmd) {
                    reason = it->value("reason", "");
                    break;
                }
            throw std::runtime_error("the peer could not carry out: " + line + " (" + reason + ")");
        }
        if (!answered || eof_) throw std::runtime_error("the peer did not carry out: " + line);
    }

    // Waits for a reported line that satisfies `pred`; returns it, or null
    // on timeout. Lines already reported count.
    json wait_for(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mutex_);
        json found;
        cv_.wait_for(lock, timeout, [&] {
            for (auto& j : lines_)
                if (pred(j)) {
                    found = j;
                    return true;
                }
            return eof_;
        });
        return found;
    }
    json wait_ev(const std::string& ev, std::chrono::milliseconds timeout = kWait) {
        return wait_for([&](const json& j) { return j.value("ev", "") == ev; }, timeout);
    }
    // All reported lines so far.
    std::vector<json> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<json> lines_of(const std::string& ev) {
        std::vector<json> out;
        for (auto& j : lines())
            if (j.value("ev", "") == ev) out.push_back(j);
        return out;
    }

private:
    static std::string node_binary() {
        if (const char* n = std::getenv("ZODURAZ_NODE"); n && *n) return n;
        return "node";
    }

    // Closes the peer's stdin, gives it two seconds to end, kills it by pid
    // if it has not, and ends the reader.
    void shut_down() {
        if (in_fd_ >= 0) close(in_fd_);
        in_fd_ = -1;
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (out_fd_ >= 0) close(out_fd_);
        out_fd_ = -1;
    }

    void read_loop() {
        std::string pending;
        char buf[65536];
        for (;;) {
            ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                std::lock_guard lock(mutex_);
                if (!port_seen_ && line.rfind("PORT ", 0) == 0) {
                    port_ = std::stoi(line.substr(5));
                    port_seen_ = true;
                } else {
                    auto j = json::parse(line, nullptr, false);
                    if (!j.is_discarded()) lines_.push_back(std::move(j));
                }
                cv_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        eof_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> lines_;
    bool port_seen_ = false;
    bool eof_ = false;
};

}  // namespace zoduraz::testing
