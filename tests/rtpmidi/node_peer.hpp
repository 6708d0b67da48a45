#pragma once
// The npm rtpmidi package as a peer: tests/peers/rtpmidi/peer.js in a child
// process, its events read as JSON lines, ended by pid (and by the kernel
// when the test program dies).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/spawn.hpp"

namespace zoduraz::rtpmidi::test {

class NodePeer {
public:
    NodePeer() = default;
    ~NodePeer() { stop(); }
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    // Starts count peers (ports port() + 2*i) on free even ports; false if
    // node cannot start them. mode "count" only counts the MIDI it receives.
    // With fixedPort, on that port only (a workstation started again where
    // it was).
    bool start(const std::string& name = "NodePeer", int count = 1, const std::string& mode = "events",
               uint16_t fixedPort = 0) {
        std::random_device rd;
        std::mt19937 gen(rd());
        std::uniform_int_distribution<int> pick(15000, 19998);
        for (int tries = 0; tries < 10; ++tries) {
            port_ = fixedPort != 0 ? fixedPort : static_cast<uint16_t>(pick(gen) & ~1);
            if (!spawn({name, std::to_string(count), mode})) return false;
            auto ready =
                next([](const nlohmann::json& e) { return e["event"] == "ready" || e["event"] == "error"; }, 10000);
            if (ready && (*ready)["event"] == "ready") return true;
            stop();
        }
        return false;
    }

    uint16_t port() const { return port_; }

    void command(const nlohmann::json& c) {
        const std::string line = c.dump() + "\n";
        if (in_ >= 0) (void)!::write(in_, line.data(), line.size());
    }

    // The next event that matches, waiting at most timeoutMs while calling
    // idle() between reads (to keep our own session running).
    std::optional<nlohmann::json> next(const std::function<bool(const nlohmann::json&)>& match, int timeoutMs,
                                       const std::function<void()>& idle = {}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.rfind("@@", 0) != 0) continue;
                auto e = nlohmann::json::parse(line.substr(2), nullptr, false);
                if (!e.is_discarded() && match(e)) return e;
            }
            if (std::chrono::steady_clock::now() >= deadline || out_ < 0) return std::nullopt;
            if (idle) idle();
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, idle ? 2 : 50) > 0) {
                char buf[4096];
                ssize_t n = ::read(out_, buf, sizeof buf);
                if (n <= 0) {
                    ::close(out_);
                    out_ = -1;
                } else {
                    buffer_.append(buf, static_cast<size_t>(n));
                }
            }
        }
    }

    // Sends the peer process a signal: SIGKILL ends it without a word (as a
    // crash does), SIGSTOP and SIGCONT cut it off and bring it back.
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    void stop() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        in_ = out_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::kill(pid_, SIGCONT);  // a stopped peer ends too
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        buffer_.clear();
    }

private:
    bool spawn(const std::vector<std::string>& extra) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
        if (::pipe2(fromChild, O_CLOEXEC) != 0) return false;
        const std::string script = std::string(RTPMIDI_PEER_DIR) + "/peer.js";
        std::vector<std::string> argv = {RTPMIDI_NODE, script, std::to_string(port_)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_ = zoduraz::testing::spawn_peer(argv, {.in = toChild[0], .out = fromChild[1]});
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        if (pid_ < 0) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    uint16_t port_ = 0;
    std::string buffer_;
};

}  // namespace zoduraz::rtpmidi::test
