#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace dhdtest {

namespace {

std::string node_binary() {
    if (const char* n = std::getenv("ZODURAZ_NODE"); n && *n) return n;
    return "node";
}

}  // namespace

FakeCore::FakeCore(std::vector<std::string> args) : FakeCore(std::string(DHD_PEER_DIR) + "/core.js", std::move(args)) {}

FakeCore::FakeCore(const std::string& script, std::vector<std::string> args) {
    signal(SIGPIPE, SIG_IGN);  // a core that died must fail the test, not kill it
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    std::vector<std::string> argv_s{node_binary(), script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        throw std::runtime_error(std::string("cannot start node: ") + std::strerror(rc));
    }
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    reader_ = std::thread([this] { read_loop(); });

    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kWait, [this] { return port_seen_ || eof_; }) || !port_seen_)
        throw std::runtime_error("the peer " + script + " did not report its port");
}

FakeCore::~FakeCore() {
    // Closing stdin ends the core; a core that does not go is killed.
    if (in_fd_ >= 0) close(in_fd_);
    for (int i = 0; i < 200; ++i) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    close(out_fd_);
}

void FakeCore::read_loop() {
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

void FakeCore::command(const std::string& line) {
    // Each command is acknowledged by a "control" line; waiting for it means
    // the command has been carried out when this returns. A peer that could
    // not carry it out (unknown, failed, nobody to send it to) says so with a
    // "control-error" line, and the test fails here.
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
        if (n <= 0) throw std::runtime_error("fake core's stdin is gone");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    std::unique_lock lock(mutex_);
    const bool answered = cv_.wait_for(lock, kWait, [&] { return acks() > before || errors() > errors_before || eof_; });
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

json FakeCore::wait_for(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout) {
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

json FakeCore::wait_ev(const std::string& ev, std::chrono::milliseconds timeout) {
    return wait_for([&](const json& j) { return j.value("ev", "") == ev; }, timeout);
}

std::vector<json> FakeCore::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<json> FakeCore::lines_of(const std::string& ev) {
    std::vector<json> out;
    for (auto& j : lines())
        if (j.value("ev", "") == ev) out.push_back(j);
    return out;
}

bool Recorder::emit(const std::string& event, const json& payload) {
    Event e;
    e.raw = payload.is_string() ? payload.get<std::string>() : payload.dump();
    e.body = json::parse(e.raw, nullptr, false);
    std::lock_guard lock(mutex_);
    all_.emplace_back(event, std::move(e));
    cv_.notify_all();
    return true;
}

std::vector<Event> Recorder::events(const std::string& coreId) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (auto& [name, e] : all_)
        if (e.body.is_object() && e.body.value("coreId", "") == coreId) out.push_back(e);
    return out;
}

std::vector<Event> Recorder::wait_count(const std::string& coreId, std::size_t count,
                                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto have = [&] {
        std::size_t n = 0;
        for (auto& [name, e] : all_)
            if (e.body.is_object() && e.body.value("coreId", "") == coreId) ++n;
        return n >= count;
    };
    cv_.wait_for(lock, timeout, have);
    lock.unlock();
    return events(coreId);
}

Event Recorder::wait_type(const std::string& coreId, const std::string& type, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    Event found;
    cv_.wait_for(lock, timeout, [&] {
        for (auto& [name, e] : all_)
            if (e.body.is_object() && e.body.value("coreId", "") == coreId && e.body.value("type", "") == type) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<std::string> Recorder::names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [name, e] : all_) out.push_back(name);
    return out;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

}  // namespace dhdtest
