#pragma once
// The real peers of the HTTP client's and the update module's tests: the
// scripted raw server (tests/peers/http/scripted.py), `openssl s_server`,
// and the test certificates (make_certs.sh). Each peer listens on loopback
// with a free port and is ended by its pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace zoduraz::testing {

namespace fs = std::filesystem;

// A child process whose output is read until a line matches `ready`;
// killed by pid when the object goes, and by the kernel when the test
// program dies (support/spawn.hpp).
class Peer {
public:
    Peer() = default;
    Peer(const std::vector<std::string>& argv, const std::string& ready, const fs::path& cwd = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = spawn_peer(argv, {.out = out[1]}, cwd.string());
        const int e = errno;
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(e));
        }
        std::string text;
        std::regex re(ready);
        std::smatch m;
        // Generous: a peer that starts slowly on a loaded machine is not a fault.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::regex_search(text, m, re)) {
            pollfd p{out[0], POLLIN, 0};
            if (std::chrono::steady_clock::now() > until || ::poll(&p, 1, 200) < 0) break;
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char buf[512];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        out_ = out[0];
        if (!std::regex_search(text, m, re)) {
            stop();
            throw std::runtime_error(argv[0] + " did not become ready: " + text);
        }
        port_ = m.size() > 1 ? std::stoi(m[1].str()) : 0;
    }
    Peer(Peer&& o) noexcept { *this = std::move(o); }
    Peer& operator=(Peer&& o) noexcept {
        std::swap(pid_, o.pid_);
        std::swap(out_, o.out_);
        std::swap(port_, o.port_);
        return *this;
    }
    ~Peer() { stop(); }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// The scripted raw server; `record` receives last.req, `root` the files,
// `extra` further options ("--drip", "--relay").
inline Peer scripted_server(const fs::path& record, const fs::path& root = {}, const fs::path& cert = {},
                            const fs::path& key = {}, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {PYTHON3, PEERS_DIR "/http/scripted.py", "--record", record.string()};
    if (!root.empty()) argv.insert(argv.end(), {"--root", root.string()});
    if (!cert.empty()) argv.insert(argv.end(), {"--tls", cert.string(), key.string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Peer(argv, "^(\\d+)\\n");
}

// `openssl s_server -WWW` serving the files under `root`, plus `extra`
// (an "-HTTP" there serves files that hold their own header instead).
inline Peer openssl_www(const fs::path& root, const fs::path& cert, const fs::path& key,
                        std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_server",    "-accept", "127.0.0.1:0",
                                     "-cert",   cert.string(), "-key",    key.string()};
    if (std::find(extra.begin(), extra.end(), "-HTTP") == extra.end()) argv.push_back("-WWW");
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Peer(argv, "ACCEPT 127\\.0\\.0\\.1:(\\d+)", root);
}

// Hosts that never end an exchange by themselves: each sends its bytes one
// at a time for `drip_for` seconds, so that no single read waits long. Plain
// HTTP and TLS that drip the answer (a byte every `every` seconds), and TLS
// whose handshake itself drips (a relay, a byte every 0.2 s, in front of
// `openssl s_server` over `root`). A host's `start` starts it and gives its
// port; the hosts started run until `stop()` or the end of this object.
class DrippingHosts {
public:
    struct Host {
        std::string name;
        std::string scheme;
        std::function<int()> start;
    };

    DrippingHosts(fs::path record, fs::path root, fs::path cert, fs::path key, std::string every, std::string drip_for)
        : record_(std::move(record)),
          root_(std::move(root)),
          cert_(std::move(cert)),
          key_(std::move(key)),
          every_(std::move(every)),
          drip_for_(std::move(drip_for)) {}

    std::vector<Host> hosts() {
        const std::vector<std::string> drip = {"--drip", every_, "--drip-for", drip_for_};
        return {
            {"plain, the answer dripping", "http",
             [this, drip] { return keep(scripted_server(record_, root_, {}, {}, drip)); }},
            {"TLS, the answer dripping after the handshake", "https",
             [this, drip] { return keep(scripted_server(record_, root_, cert_, key_, drip)); }},
            {"TLS, the handshake itself dripping", "https",
             [this] {
                 int upstream = keep(openssl_www(root_, cert_, key_));
                 return keep(
                     scripted_server(record_, {}, {}, {},
                                     {"--relay", std::to_string(upstream), "--drip", "0.2", "--drip-for", drip_for_}));
             }},
        };
    }

    void stop() { peers_.clear(); }

private:
    int keep(Peer p) {
        peers_.push_back(std::move(p));
        return peers_.back().port();
    }

    fs::path record_, root_, cert_, key_;
    std::string every_, drip_for_;
    std::vector<Peer> peers_;
};

// The certificates of make_certs.sh in `dir`.
inline void make_certs(const fs::path& dir) {
    std::string cmd = "bash '" CERTS_SCRIPT "' '" + dir.string() + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_certs.sh failed");
}

}  // namespace zoduraz::testing
