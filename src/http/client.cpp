// One GET exchange: resolve, connect (each address in turn), TLS for
// https, write the request, read until close, silence or the size bound.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <memory>

#include "http/http.hpp"
#include "http/message.hpp"
#include "platform/text.hpp"

namespace zoduraz::http {
namespace {

using std::chrono::milliseconds;

struct Socket {
    int fd = -1;
    Socket() = default;
    explicit Socket(int f) : fd(f) {}
    Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Socket& operator=(Socket&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Keeps SIGPIPE away from the process while this thread talks to a peer
// that may have hung up: the signal is blocked for the thread, and one
// raised meanwhile is taken off the thread's pending set before the old
// mask comes back.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                sigtimedwait(&pipe_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

timeval to_timeval(milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // 0 would mean "no limit"
    return tv;
}

// A TCP connection to one address within the connect limit, or -1.
Socket connect_one(const addrinfo& ai) {
    Socket s(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (s.fd < 0) return {};
    if (::connect(s.fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return {};
        pollfd p{s.fd, POLLOUT, 0};
        int r;
        do r = ::poll(&p, 1, static_cast<int>(kConnectLimit.count()));
        while (r < 0 && errno == EINTR);
        if (r <= 0) return {};
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
    }
    int flags = ::fcntl(s.fd, F_GETFL);
    if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
    return s;
}

// Tries every resolved address in order; the first that connects wins.
Socket connect_any(const ParsedUrl& url) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string port = std::to_string(url.port);
    if (::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &list) != 0 || !list) return {};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(list, &::freeaddrinfo);
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        Socket s = connect_one(*ai);
        if (s.fd >= 0) return s;
    }
    return {};
}

bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The byte stream under the exchange: the socket itself or TLS over it.
class Stream {
public:
    explicit Stream(Socket s) : sock_(std::move(s)) {}
    ~Stream() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool start_tls(const std::string& host) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return false;
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
        if (SSL_CTX_set_default_verify_paths(ctx_) != 1) return false;
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        if (!ssl_ || SSL_set_fd(ssl_, sock_.fd) != 1) return false;
        if (is_ip_literal(host)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) return false;
        } else {
            if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) return false;
            SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl_, host.c_str()) != 1) return false;
        }
        bool ok = SSL_connect(ssl_) == 1 && SSL_get_verify_result(ssl_) == X509_V_OK;
        ERR_clear_error();
        return ok;
    }

    bool write_all(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            if (ssl_) {
                size_t n = 0;
                if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n) != 1) {
                    ERR_clear_error();
                    return false;
                }
                done += n;
            } else {
                ssize_t n = ::send(sock_.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                done += static_cast<size_t>(n);
            }
        }
        return true;
    }

    enum class Read { Data, End, Silent, Error };

    Read read(char* into, size_t cap, size_t& got) {
        got = 0;
        if (ssl_) {
            if (SSL_read_ex(ssl_, into, cap, &got) == 1) return Read::Data;
            int err = SSL_get_error(ssl_, 0);
            int saved = errno;
            ERR_clear_error();
            switch (err) {
                case SSL_ERROR_ZERO_RETURN: return Read::End;
                case SSL_ERROR_WANT_READ: return Read::Silent;
                case SSL_ERROR_SYSCALL:
                    if (saved == EAGAIN || saved == EWOULDBLOCK) return Read::Silent;
                    return saved == 0 ? Read::End : Read::Error;
                default: return Read::Error;
            }
        }
        for (;;) {
            ssize_t n = ::recv(sock_.fd, into, cap, 0);
            if (n > 0) {
                got = static_cast<size_t>(n);
                return Read::Data;
            }
            if (n == 0) return Read::End;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::Silent;
            return Read::Error;
        }
    }

    int fd() const { return sock_.fd; }

private:
    Socket sock_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// The Content-Length of a header block, as a capacity hint only (0 when
// there is none).
size_t length_hint(std::string_view head) {
    static constexpr std::string_view key = "\r\ncontent-length:";
    for (size_t i = 0; i + key.size() <= head.size(); ++i) {
        bool match = true;
        for (size_t k = 0; k < key.size() && match; ++k) {
            char c = head[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == key[k];
        }
        if (!match) continue;
        size_t j = i + key.size(), v = 0;
        while (j < head.size() && (head[j] == ' ' || head[j] == '\t')) ++j;
        for (; j < head.size() && head[j] >= '0' && head[j] <= '9' && v <= kResponseCap; ++j) v = v * 10 + (head[j] - '0');
        return v;
    }
    return 0;
}

// Room for a body of `n` bytes; a large one is asked to live on huge
// pages, which spares a page fault per 4 KiB written.
void reserve_body(std::string& body, size_t n) {
    body.reserve(n);
    if (n < (size_t{8} << 20)) return;
    const uintptr_t huge = uintptr_t{2} << 20;
    uintptr_t from = (reinterpret_cast<uintptr_t>(body.data()) + huge - 1) & ~(huge - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(body.data()) + body.capacity()) & ~(huge - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

std::optional<Response> http_get(std::string_view address, milliseconds read_limit) {
    auto url = parse_url(address);
    if (!url) return std::nullopt;
    SigpipeGuard no_sigpipe;

    Socket sock = connect_any(*url);
    if (sock.fd < 0) return std::nullopt;
    timeval rcv = to_timeval(read_limit);
    timeval snd = to_timeval(kWriteLimit);
    (void)::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    (void)::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);

    Stream stream(std::move(sock));
    if (url->scheme == Scheme::Https && !stream.start_tls(url->host)) return std::nullopt;
    if (!stream.write_all(request_text(*url))) return std::nullopt;

    // The bytes up to the header's end go into `head`, the rest straight
    // into `body`, each piece appended from a buffer on the stack: a large
    // download is neither zero-filled nor moved after the header. A
    // Content-Length only reserves room; the response rules do not use it.
    std::string head, body;
    bool in_body = false;
    size_t total = 0;
    char piece[kReadPiece];
    for (;;) {
        size_t got = 0;
        auto r = stream.read(piece, sizeof piece, got);
        if (r == Stream::Read::Error) return std::nullopt;
        if (r != Stream::Read::Data) break;  // end of stream or a silent read limit
        total += got;
        if (in_body) {
            if (body.size() + got > body.capacity()) reserve_body(body, std::max(body.capacity() * 2, body.size() + got));
            body.append(piece, got);
        } else {
            size_t from = head.size() < 3 ? 0 : head.size() - 3;
            head.append(piece, got);
            if (auto end = head.find("\r\n\r\n", from); end != std::string::npos) {
                in_body = true;
                reserve_body(body, std::min(length_hint(std::string_view(head).substr(0, end + 2)), kResponseCap + kReadPiece));
                body.append(head, end + 4);
                head.resize(end + 4);
            }
        }
        if (total > kResponseCap) break;
    }
    if (!in_body) return std::nullopt;
    auto status = read_status(head);
    if (!status) return std::nullopt;
    return Response{*status, std::move(body)};
}

std::optional<std::string> http_get_text(std::string_view url) {
    auto r = http_get(url, std::chrono::milliseconds{5000});
    if (!r || r->status < 200 || r->status > 399) return std::nullopt;
    return platform::utf8_lossy(r->body);
}

Download http_download(std::string_view url) {
    Download d;
    auto r = http_get(url, std::chrono::milliseconds{30000});
    if (!r) {
        d.error = "download failed";
    } else if (r->status < 200 || r->status > 299) {
        d.error = "HTTP " + std::to_string(r->status);
    } else {
        d.body = std::move(r->body);
    }
    return d;
}

}  // namespace zoduraz::http
