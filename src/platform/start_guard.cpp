#include "platform/start_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/lifecycle.hpp"
#include "base/log.hpp"
#include "zoduraz_text/utf8.hpp"
#include "platform/watchdog.hpp"

namespace zoduraz::platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The lock's descriptor: opened once, never closed.
int g_lock_fd = -1;

auto logger() { return log::get(log::kLib); }

// A private folder of ours: created 0700 when missing; an existing one must
// be a real folder (no symbolic link) owned by us, and is narrowed to 0700.
bool private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

bool socket_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    return true;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Moves exactly `size` bytes through `io` (one non-blocking send or recv of
// what is left) before the deadline, waiting for `events` when the socket
// is not ready. A closed connection or any other error ends it.
template <class Io>
bool transfer_all(int fd, short events, size_t size, Clock::time_point deadline, Io io) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = io(done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int left = remaining_ms(deadline);
            if (left == 0) return false;
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, left) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Writes all of `data` before the deadline.
bool send_all(int fd, const char* data, size_t size, Clock::time_point deadline) {
    return transfer_all(fd, POLLOUT, size, deadline, [&](size_t at, size_t left) {
        return ::send(fd, data + at, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

// Reads exactly `size` bytes before the deadline.
bool recv_all(int fd, char* data, size_t size, Clock::time_point deadline) {
    return transfer_all(fd, POLLIN, size, deadline,
                        [&](size_t at, size_t left) { return ::recv(fd, data + at, left, MSG_DONTWAIT); });
}

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Connects to the running instance's socket without waiting; -1 when there
// is nobody listening (no file, a stale file, or a full queue).
int try_connect(const fs::path& socket_path) {
    sockaddr_un addr;
    if (!socket_address(socket_path, addr)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The process at the other end of a connected Unix socket runs as this user.
bool same_user_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// $XDG_RUNTIME_DIR is used only when it is a folder of ours that nobody
// else may enter.
bool usable_runtime_dir(const char* dir) {
    if (!dir || *dir != '/') return false;
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        logger()->warn("start guard: XDG_RUNTIME_DIR {} is not a private folder of this user; not used", dir);
        return false;
    }
    return true;
}

}  // namespace

std::optional<GuardPaths> guard_paths(const std::string& identifier) {
    fs::path dir;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); usable_runtime_dir(x)) {
        dir = x;
    } else {
        dir = fs::path("/tmp") / (identifier + "-" + std::to_string(::getuid()));
        if (!private_dir(dir)) {
            logger()->warn("start guard: no private runtime folder {}", dir.string());
            return std::nullopt;
        }
    }
    GuardPaths p{dir, dir / (identifier + "-startup-guard.lock"), dir / (identifier + "-siw.sock")};
    sockaddr_un addr;
    if (!socket_address(p.socket, addr)) {
        logger()->warn("start guard: socket path too long: {}", p.socket.string());
        return std::nullopt;
    }
    return p;
}

std::string hand_over_text(const std::string& cwd, const std::vector<std::string>& args) {
    std::string text = text::utf8_lossy(cwd);
    for (const auto& a : args) {
        text += '|';
        text += text::utf8_lossy(a);
    }
    text.push_back('\0');
    return text;
}

std::string current_dir_text() {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    if (ec) return {};
    return text::utf8_lossy(p.native());
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

bool forward_command_line(int fd, const std::string& text) {
    auto deadline = Clock::now() + kHandOverTimeout;
    std::string message;
    put_u32(message, kHandOverTag);
    put_u32(message, static_cast<uint32_t>(text.size()));
    message += text;
    if (!send_all(fd, message.data(), message.size(), deadline)) return false;
    char ack = 0;
    return recv_all(fd, &ack, 1, deadline) && ack == 1;
}

PrecheckOutcome single_instance_check(const std::string& identifier,
                                      const std::optional<std::vector<std::string>>& args) {
    auto paths = guard_paths(identifier);
    if (!paths) return PrecheckOutcome::NoGuard;
    int fd = ::open(paths->lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logger()->warn("start guard: cannot open {}: {}", paths->lock_file.string(), std::strerror(errno));
        return PrecheckOutcome::NoGuard;
    }
    auto try_lock = [fd] {
        while (true) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno != EINTR) return false;
        }
    };
    if (try_lock()) {
        g_lock_fd = fd;
        return PrecheckOutcome::Owner;
    }
    if (errno != EWOULDBLOCK) {
        logger()->warn("start guard: cannot lock {}: {}", paths->lock_file.string(), std::strerror(errno));
        ::close(fd);
        return PrecheckOutcome::NoGuard;
    }

    // Another process holds the lock: wait for it to end or to answer.
    auto deadline = Clock::now() + kGuardTotalWait;
    bool foreign_told = false;  // the warning once, not on every poll
    while (true) {
        if (try_lock()) {
            g_lock_fd = fd;
            return PrecheckOutcome::Owner;
        }
        int conn = try_connect(paths->socket);
        if (conn >= 0 && !same_user_peer(conn)) {
            // Our command line is handed to no one else.
            if (!foreign_told)
                logger()->warn("start guard: {} is served by another user; not handed over", paths->socket.string());
            foreign_told = true;
            ::close(conn);
            conn = -1;
        }
        if (conn >= 0) {
            std::string text = hand_over_text(current_dir_text(), args ? *args : process_arguments());
            bool accepted = forward_command_line(conn, text);
            ::close(conn);
            ::close(fd);
            return accepted ? PrecheckOutcome::HandedOver : PrecheckOutcome::HandOverRefused;
        }
        if (Clock::now() >= deadline) {
            ::close(fd);
            return PrecheckOutcome::TimedOut;
        }
        std::this_thread::sleep_for(kGuardPollStep);
    }
}

void single_instance_precheck(const std::string& identifier) {
    switch (single_instance_check(identifier)) {
        case PrecheckOutcome::Owner:
        case PrecheckOutcome::NoGuard:
            return;
        case PrecheckOutcome::HandedOver:
            base::hard_exit(kExitHandedOver);
        case PrecheckOutcome::HandOverRefused:
            logger()->warn("start guard: the running instance did not take the hand-over");
            base::hard_exit(kExitNoAnswer);
        case PrecheckOutcome::TimedOut:
            base::hard_exit(kExitNoAnswer);
    }
}

void start_guard(const std::string& identifier, const std::string& title) {
    single_instance_precheck(identifier);
    start_startup_watchdog(title);
}

// ---------------------------------------------------------------- receiver

struct SingleInstanceServer::Impl {
    fs::path path;
    int listen_fd = -1;
    int wake_fd = -1;
    SecondInstanceCallback callback;
    std::thread thread;
    std::mutex conn_mutex;
    std::condition_variable conn_done;
    int connections = 0;

    ~Impl() {
        if (thread.joinable()) {
            uint64_t one = 1;
            (void)!::write(wake_fd, &one, sizeof one);
            thread.join();
        }
        wait_for_connections();  // each ends within kHandOverReceiveLimit
        if (listen_fd >= 0) {
            ::close(listen_fd);
            ::unlink(path.c_str());
        }
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void serve_one(int fd) {
        if (!same_user_peer(fd)) {
            logger()->warn("single instance: hand-over from another user refused");
            return;
        }
        auto deadline = Clock::now() + kHandOverReceiveLimit;
        char header[8];
        if (!recv_all(fd, header, sizeof header, deadline)) return;
        uint32_t tag = get_u32(header), size = get_u32(header + 4);
        if (tag != kHandOverTag) return;  // not ours: ignored
        if (size == 0 || size > kHandOverMaxBytes) {
            logger()->warn("single instance: hand-over of {} bytes refused", size);
            return;
        }
        std::string data(size, '\0');
        if (!recv_all(fd, data.data(), size, deadline)) return;
        data.resize(std::min(data.find('\0'), data.size()));
        std::vector<std::string> fields;
        size_t start = 0;
        while (true) {
            size_t bar = data.find('|', start);
            fields.emplace_back(data.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        std::string cwd = std::move(fields.front());
        fields.erase(fields.begin());
        try {
            if (callback) callback(std::move(fields), std::move(cwd));
        } catch (const std::exception& e) {
            logger()->warn("single instance: callback failed: {}", e.what());
        } catch (...) {}
        char ack = 1;
        send_all(fd, &ack, 1, deadline);
    }

    void run() {
        pthread_setname_np(pthread_self(), "single-instance");
        while (true) {
            pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            // Each connection on a thread of its own: a slow or idle one
            // never holds the hand-over of the others.
            {
                std::lock_guard lock(conn_mutex);
                if (connections >= kHandOverMaxConnections) {
                    ::close(fd);
                    continue;
                }
                ++connections;
            }
            try {
                std::thread([this, fd] {
                    serve_one(fd);
                    ::close(fd);
                    std::lock_guard lock(conn_mutex);
                    --connections;
                    conn_done.notify_all();
                }).detach();
            } catch (...) {
                ::close(fd);
                std::lock_guard lock(conn_mutex);
                --connections;
            }
        }
    }

    void wait_for_connections() {
        std::unique_lock lock(conn_mutex);
        conn_done.wait(lock, [this] { return connections == 0; });
    }
};

SingleInstanceServer::SingleInstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstanceServer::~SingleInstanceServer() = default;
const fs::path& SingleInstanceServer::socket_path() const { return impl_->path; }

std::unique_ptr<SingleInstanceServer> SingleInstanceServer::start(const std::string& identifier,
                                                                  SecondInstanceCallback callback) {
    auto paths = guard_paths(identifier);
    if (!paths) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->path = paths->socket;
    impl->callback = std::move(callback);
    sockaddr_un addr;
    socket_address(impl->path, addr);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    ::unlink(impl->path.c_str());  // a stale file of an ended instance
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        logger()->warn("single instance: cannot listen on {}: {}", impl->path.string(), std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    ::chmod(impl->path.c_str(), 0600);
    impl->listen_fd = fd;
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (impl->wake_fd < 0) return nullptr;
    try {
        auto* raw = impl.get();
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (...) {
        return nullptr;
    }
    return std::unique_ptr<SingleInstanceServer>(new SingleInstanceServer(std::move(impl)));
}

}  // namespace zoduraz::platform
