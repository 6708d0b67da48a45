#include "ember_client/wire.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace zoduraz::ember_client {

void SocketHolder::reset(SocketHandle s) {
    if (s_ != kInvalidSocket && s_ != s) ::close(s_);
    s_ = s;
}

void SocketHolder::shutdownAndClose() {
    if (s_ != kInvalidSocket) ::shutdown(s_, SHUT_RDWR);
    reset();
}

namespace {

bool setBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Waits until fd is writable, at most timeoutMs; EINTR does not shorten the wait.
bool waitWritable(int fd, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

SocketHandle connectTcp(const EmberEndpoint& endpoint) {
    const std::string& host = endpoint.host;
    if (endpoint.port < 1 || endpoint.port > 65535) {
        throw NetException("invalid port " + std::to_string(endpoint.port) + " for " + host);
    }
    const std::string port = std::to_string(endpoint.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0 || list == nullptr) {
        if (list) ::freeaddrinfo(list);
        throw NetException("resolve " + host + " failed");
    }
    SocketHandle winner = kInvalidSocket;
    for (addrinfo* a = list; a != nullptr && winner == kInvalidSocket; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        bool won = false;
        if (setBlocking(fd, false)) {
            int c = ::connect(fd, a->ai_addr, a->ai_addrlen);
            if (c == 0) {
                won = true;
            } else if (errno == EINPROGRESS || errno == EINTR) {
                if (waitWritable(fd, 3000)) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) won = true;
                }
            }
        }
        setBlocking(fd, true);
        if (won) {
            winner = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(list);
    if (winner == kInvalidSocket) throw NetException("connect " + host + ":" + port + " failed");
    return winner;
}

void setNoDelay(SocketHandle s, bool on) {
    int v = on ? 1 : 0;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

void setSendTimeout(SocketHandle s, std::chrono::microseconds duration) {
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    (void)::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int sendAll(SocketHandle s, const std::uint8_t* data, int length) {
    if (length <= 0) return 0;
    int sent = 0;
    while (sent < length) {
        ssize_t n = ::send(s, data + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) throw TimeoutException("send timeout");
            throw NetException("send failed");
        }
        if (n == 0) throw NetException("send failed");
        sent += static_cast<int>(n);
    }
    return sent;
}

void flushKeepAlive(ReceiveContext& context) {
    Bytes& pending = context.pendingKeepAlive;
    std::size_t done = 0;
    while (done < pending.size()) {
        ssize_t n =
            ::send(context.socket.get(), pending.data() + done, pending.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            pending.clear();  // a broken socket shows up at the next receive or send
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
}

void handleS101Message(ReceiveContext& context, const std::uint8_t* first, const std::uint8_t* last) {
    std::size_t n = static_cast<std::size_t>(last - first);
    if (n < 4 || first[1] != s101::kMessageEmber) return;
    switch (first[2]) {
        case s101::kCommandKeepAliveRequest: {
            context.keepAliveSeen = true;
            if (!context.pendingKeepAlive.empty()) flushKeepAlive(context);
            if (!context.pendingKeepAlive.empty()) {
                ++context.keepAlivesDropped;  // one answer is waiting already
                return;
            }
            context.pendingKeepAlive = encodeS101KeepAliveResponse();
            flushKeepAlive(context);
            return;
        }
        case s101::kCommandKeepAliveResponse:
            context.keepAliveSeen = true;
            return;
        case s101::kCommandEmber: {
            if (n <= 7) return;
            std::uint8_t flags = first[4];
            // A new message starts: whatever an earlier, unfinished one left is dropped.
            if (flags & s101::kFlagFirst) context.reader.reset();
            std::size_t appBytes = first[6];
            const std::uint8_t* p = first + 7;
            std::size_t skip = std::min<std::size_t>(appBytes, static_cast<std::size_t>(last - p));
            p += skip;
            try {
                context.reader.read(p, last);
            } catch (const Exception&) {
                // the reader reset itself; the rest of this frame is dropped
            }
            return;
        }
        default:
            return;
    }
}

bool receiveAndDecode(ReceiveContext& context, int timeoutMs, std::string* error) {
    try {
        SocketHandle s = context.socket.get();
        if (!context.pendingKeepAlive.empty()) flushKeepAlive(context);
        pollfd p{s, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r == 0) throw TimeoutException("receive timeout");
        if (r < 0) throw NetException("recv failed");
        std::uint8_t buf[kReceiveChunk];
        ssize_t n;
        do {
            n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) throw TimeoutException("receive timeout");
            throw NetException("recv failed");
        }
        if (n == 0) return true;  // the peer closed the connection
        context.decoder.read(
            buf, buf + n,
            [](const std::uint8_t* first, const std::uint8_t* last, ReceiveContext& ctx) {
                handleS101Message(ctx, first, last);
            },
            context);
        return !context.reader.empty();
    } catch (const TimeoutException&) {
        return false;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return true;
    } catch (...) {
        if (error) *error = "unknown error";
        return true;
    }
}

Bytes encodeGlow(const glow::RootElementCollection& root) {
    Bytes out;
    out.reserve(64);
    dom::encodeNode(out, root);
    return out;
}

namespace {
ber::ObjectIdentifier toBerOid(const EmberOid& path) {
    ber::ObjectIdentifier oid;
    oid.reserve(path.size());
    for (std::int32_t v : path) oid.push_back(static_cast<std::uint32_t>(v));
    return oid;
}

Bytes frameOf(const glow::RootElementCollection& root) { return encodeS101Frame(encodeGlow(root)); }

Bytes buildSet(const EmberOid& path, ber::Value value) {
    glow::RootElementCollection root;
    auto& qp = root.add<glow::QualifiedParameter>(toBerOid(path));
    qp.setValue(std::move(value));
    return frameOf(root);
}
}  // namespace

Bytes buildRootGetDirectory() {
    glow::RootElementCollection root;
    root.add<glow::Command>(glow::command::kGetDirectory, glow::field_mask::kAll);
    return frameOf(root);
}

Bytes buildNodeCommand(const EmberOid& path, std::int32_t command) {
    glow::RootElementCollection root;
    auto& qn = root.add<glow::QualifiedNode>(toBerOid(path));
    qn.childrenForWrite().add<glow::Command>(command, glow::field_mask::kAll);
    return frameOf(root);
}

Bytes buildSetBoolean(const EmberOid& path, bool value) { return buildSet(path, ber::Value(value)); }
Bytes buildSetReal(const EmberOid& path, double value) { return buildSet(path, ber::Value(value)); }
Bytes buildSetInteger(const EmberOid& path, std::int32_t value) { return buildSet(path, ber::Value(value)); }

}  // namespace zoduraz::ember_client
