// One GET exchange: resolve, connect (each address in turn), TLS for
// https, write the request, read until close, silence or the size bound;
// every wait is a poll on a non-blocking socket that never runs past the
// exchange's overall end.

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "zoduraz_text/utf8.hpp"
#include "http/http.hpp"
#include "http/message.hpp"

namespace zoduraz::http {
namespace {

using std::chrono::milliseconds;

// How much ciphertext TLS takes from the socket at once.
constexpr size_t kTlsReadAhead = 256 * 1024;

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

using Clock = std::chrono::steady_clock;

// The clock of one exchange: its overall end, and what a failure says.
class Exchange {
public:
    Exchange(const Limits& limits, std::string* failure)
        : limits_(limits),
          end_((limits.from == Clock::time_point{} ? Clock::now() : limits.from) + limits.total),
          failure_(failure) {}

    const Limits& limits() const { return limits_; }
    Clock::time_point end() const { return end_; }
    bool expired() const { return Clock::now() >= end_; }

    // Records why the exchange failed (the first reason counts) and gives
    // nothing, so that a failing step can `return ex.fail(...)`.
    std::nullopt_t fail(const std::string& why) {
        if (failure_ && failure_->empty()) *failure_ = why;
        return std::nullopt;
    }
    std::nullopt_t fail_expired() {
        return fail("took longer than " + std::to_string(limits_.total.count()) + " ms in all");
    }

    enum class Wait { Ready, Silent, Expired };

    // Waits until `fd` is ready for `events`, at most `limit` and never past
    // the exchange's end.
    Wait wait(int fd, short events, milliseconds limit) const {
        auto silent_at = Clock::now() + limit;
        auto until = std::min(silent_at, end_);
        for (;;) {
            auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
            if (left <= 0) return end_ <= silent_at ? Wait::Expired : Wait::Silent;
            pollfd p{fd, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
            if (r > 0) return Wait::Ready;  // an error or hang-up shows in the next call
            if (r < 0 && errno != EINTR) return Wait::Ready;
        }
    }

private:
    Limits limits_;
    Clock::time_point end_;
    std::string* failure_;
};

std::string system_text(int e) { return std::strerror(e); }

// Resolves `host` and `port` before the exchange's end. A name is looked up
// on a thread of its own, which is left to finish alone when the end comes
// first (getaddrinfo cannot be cut short); an IP literal needs no lookup.
struct AddressList {
    addrinfo* list = nullptr;
    AddressList() = default;
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    ~AddressList() {
        if (list) ::freeaddrinfo(list);
    }
};

struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* list = nullptr;
};

bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool resolve(const ParsedUrl& url, Exchange& ex, AddressList& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    std::string port = std::to_string(url.port);
    int rc = 0;
    if (is_ip_literal(url.host)) {
        hints.ai_flags |= AI_NUMERICHOST;
        rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &out.list);
    } else {
        auto lookup = std::make_shared<Lookup>();
        try {
            std::thread([lookup, host = url.host, port, hints] {
                addrinfo* list = nullptr;
                int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
                std::lock_guard lock(lookup->mutex);
                if (lookup->abandoned) {
                    if (list) ::freeaddrinfo(list);
                    return;
                }
                lookup->rc = r;
                lookup->list = list;
                lookup->done = true;
                lookup->done_cv.notify_all();
            }).detach();
        } catch (const std::system_error& e) {
            ex.fail(std::string("cannot resolve ") + url.host + ": " + e.what());
            return false;
        }
        std::unique_lock lock(lookup->mutex);
        if (!lookup->done_cv.wait_until(lock, ex.end(), [&] { return lookup->done; })) {
            lookup->abandoned = true;
            ex.fail_expired();
            return false;
        }
        rc = lookup->rc;
        out.list = lookup->list;
    }
    if (rc != 0 || !out.list) {
        ex.fail("cannot resolve " + url.host + ": " + (rc != 0 ? ::gai_strerror(rc) : "no address"));
        return false;
    }
    return true;
}

// A TCP connection to one address within the connect limit (and the
// exchange's end), left non-blocking; -1 and `err` otherwise.
Socket connect_one(const addrinfo& ai, const Exchange& ex, int& err, bool& expired) {
    Socket s(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (s.fd < 0) {
        err = errno;
        return {};
    }
    if (::connect(s.fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            err = errno;
            return {};
        }
        switch (ex.wait(s.fd, POLLOUT, kConnectLimit)) {
            case Exchange::Wait::Expired:
                expired = true;
                return {};
            case Exchange::Wait::Silent:
                err = ETIMEDOUT;
                return {};
            case Exchange::Wait::Ready:
                break;
        }
        int so = 0;
        socklen_t len = sizeof so;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
        if (so != 0) {
            err = so;
            return {};
        }
    }
    return s;
}

// Tries every resolved address in order; the first that connects wins.
Socket connect_any(const ParsedUrl& url, Exchange& ex) {
    AddressList addresses;
    if (!resolve(url, ex, addresses)) return {};
    int err = ECONNREFUSED;
    bool expired = false;
    for (const addrinfo* ai = addresses.list; ai && !expired; ai = ai->ai_next) {
        Socket s = connect_one(*ai, ex, err, expired);
        if (s.fd >= 0) return s;
    }
    if (expired) ex.fail_expired();
    else ex.fail("cannot connect to " + url.host + " port " + std::to_string(url.port) + ": " + system_text(err));
    return {};
}

// The first reason in OpenSSL's error queue (the queue is emptied).
std::string tls_reason() {
    unsigned long e = ERR_get_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    std::string text = r ? r : (e ? "error " + std::to_string(e) : "the peer ended the connection");
    ERR_clear_error();
    return text;
}

// The byte stream under the exchange, non-blocking: the socket itself or
// TLS over it. Every wait goes through the exchange's clock.
class Stream {
public:
    Stream(Socket s, Exchange& ex) : sock_(std::move(s)), ex_(ex) {}
    ~Stream() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool start_tls(const std::string& host) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return tls_failed("TLS set-up failed: ");
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // Records are taken from the socket several at a time rather than
        // a header and a body per record: two system calls per 16 KiB
        // become one per few records. Reading stays in 16 KiB pieces.
        SSL_CTX_set_read_ahead(ctx_, 1);
        SSL_CTX_set_default_read_buffer_len(ctx_, kTlsReadAhead);
        if (SSL_CTX_set_default_verify_paths(ctx_) != 1) return tls_failed("TLS set-up failed: ");
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        if (!ssl_ || SSL_set_fd(ssl_, sock_.fd) != 1) return tls_failed("TLS set-up failed: ");
        if (is_ip_literal(host)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1)
                return tls_failed("TLS set-up failed: ");
        } else {
            if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) return tls_failed("TLS set-up failed: ");
            SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl_, host.c_str()) != 1) return tls_failed("TLS set-up failed: ");
        }
        for (;;) {
            int r = SSL_connect(ssl_);
            if (r == 1) break;
            int err = SSL_get_error(ssl_, r);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                if (!wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return false;
                continue;
            }
            long verify = SSL_get_verify_result(ssl_);
            if (verify != X509_V_OK) {
                ERR_clear_error();
                ex_.fail(std::string("certificate not accepted: ") + X509_verify_cert_error_string(verify));
                return false;
            }
            return tls_failed("TLS handshake failed: ");
        }
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
            ex_.fail(std::string("certificate not accepted: ") + X509_verify_cert_error_string(verify));
            return false;
        }
        return true;
    }

    bool write_all(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            if (ssl_) {
                size_t n = 0;
                if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n) == 1) {
                    done += n;
                    continue;
                }
                int err = SSL_get_error(ssl_, 0);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    ERR_clear_error();
                    if (!wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kWriteLimit)) return false;
                    continue;
                }
                return tls_failed("cannot send the request: ");
            }
            ssize_t n = ::send(sock_.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait(POLLOUT, kWriteLimit)) return false;
                continue;
            }
            ex_.fail("cannot send the request: " + system_text(n < 0 ? errno : EPIPE));
            return false;
        }
        return true;
    }

    enum class Read { Data, End, Silent, Expired, Failed };

    // One piece of the answer; Silent after one read limit without data,
    // Expired at the exchange's end, Failed (the reason recorded) on an
    // error.
    Read read(char* into, size_t cap, size_t& got) {
        got = 0;
        for (;;) {
            short want = POLLIN;
            if (ssl_) {
                if (SSL_read_ex(ssl_, into, cap, &got) == 1) return Read::Data;
                int err = SSL_get_error(ssl_, 0);
                int saved = errno;
                if (err == SSL_ERROR_ZERO_RETURN) {
                    ERR_clear_error();
                    return Read::End;
                }
                if (err == SSL_ERROR_SYSCALL && saved == 0 && ERR_peek_error() == 0) return Read::End;
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                    if (err == SSL_ERROR_SYSCALL && saved != 0) {
                        ERR_clear_error();
                        ex_.fail("connection error: " + system_text(saved));
                    } else {
                        tls_failed("TLS error: ");
                    }
                    return Read::Failed;
                }
                ERR_clear_error();
                if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
            } else {
                ssize_t n = ::recv(sock_.fd, into, cap, 0);
                if (n > 0) {
                    got = static_cast<size_t>(n);
                    return Read::Data;
                }
                if (n == 0) return Read::End;
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    ex_.fail("connection error: " + system_text(errno));
                    return Read::Failed;
                }
            }
            switch (ex_.wait(sock_.fd, want, ex_.limits().read)) {
                case Exchange::Wait::Ready:
                    continue;
                case Exchange::Wait::Silent:
                    return Read::Silent;
                case Exchange::Wait::Expired:
                    return Read::Expired;
            }
        }
    }

private:
    // A wait inside the handshake or a write: silence fails the exchange.
    bool wait(short events, milliseconds limit) {
        switch (ex_.wait(sock_.fd, events, limit)) {
            case Exchange::Wait::Ready:
                return true;
            case Exchange::Wait::Silent:
                ex_.fail("no answer within " + std::to_string(limit.count()) + " ms");
                return false;
            case Exchange::Wait::Expired:
                ex_.fail_expired();
                return false;
        }
        return false;
    }
    bool wait(short events) { return wait(events, events == POLLIN ? ex_.limits().read : kWriteLimit); }

    bool tls_failed(const char* what) {
        ex_.fail(what + tls_reason());
        return false;
    }

    Socket sock_;
    Exchange& ex_;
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
        for (; j < head.size() && head[j] >= '0' && head[j] <= '9' && v <= kResponseCap; ++j)
            v = v * 10 + (head[j] - '0');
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

// Feeds a body digest on a second thread, behind the reading one, so that
// TLS decryption and SHA-256 run on two cores at once. It hashes straight
// from the body as it grows: the reader publishes how much of the body is
// final, the hasher takes everything published so far in one go and waits
// only when it has caught up (for a batch's worth, or the end). Before the
// body's storage moves, the reader waits until the hasher has caught up.
// Without a thread (none could be started) the published bytes are hashed
// at once on the reading thread.
class BodyHasher {
public:
    explicit BodyHasher(Sha256* digest) : digest_(digest) {
        if (!digest_) return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {}
    }
    ~BodyHasher() { finish(); }
    BodyHasher(const BodyHasher&) = delete;
    BodyHasher& operator=(const BodyHasher&) = delete;

    // The first `body.size()` bytes of `body` are final.
    void publish(const std::string& body) {
        if (!digest_) return;
        if (!thread_.joinable()) {
            digest_->update(std::string_view(body).substr(done_));
            done_ = body.size();
            return;
        }
        std::lock_guard lock(mutex_);
        base_ = body.data();
        ready_ = body.size();
        if (hasher_waits_ && ready_ - done_ >= kBatch) work_cv_.notify_one();
    }

    // The body's storage is about to move: nothing published is read any more.
    void before_move() {
        if (!thread_.joinable()) return;
        std::unique_lock lock(mutex_);
        reader_waits_ = true;
        if (hasher_waits_) work_cv_.notify_one();
        caught_up_cv_.wait(lock, [&] { return done_ == ready_; });
        reader_waits_ = false;
        base_ = nullptr;
    }

    // Everything published has been hashed and the thread has ended.
    void finish() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            work_cv_.notify_one();
        }
        thread_.join();
    }

private:
    // Large enough that a hasher that caught up is not woken for every
    // piece, small enough to keep both cores busy.
    static constexpr size_t kBatch = 16 * kReadPiece;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            hasher_waits_ = true;
            work_cv_.wait(lock,
                          [&] { return closing_ || ready_ - done_ >= kBatch || (reader_waits_ && done_ < ready_); });
            hasher_waits_ = false;
            while (done_ < ready_) {
                const char* from = base_ + done_;
                size_t n = ready_ - done_;
                lock.unlock();
                digest_->update(std::string_view(from, n));
                lock.lock();
                done_ += n;
            }
            if (reader_waits_) caught_up_cv_.notify_one();
            if (closing_) return;
        }
    }

    Sha256* digest_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable work_cv_, caught_up_cv_;
    const char* base_ = nullptr;
    size_t ready_ = 0;  // bytes of the body published
    size_t done_ = 0;   // bytes of the body hashed
    bool hasher_waits_ = false, reader_waits_ = false, closing_ = false;
};

}  // namespace

std::optional<Response> http_get(std::string_view address, const Limits& limits, std::string* failure,
                                 Sha256* body_digest) {
    if (failure) failure->clear();
    Exchange ex(limits, failure);
    if (ex.expired()) return ex.fail_expired();
    auto url = parse_url(address);
    if (!url) return ex.fail("not an http(s) address");
    SigpipeGuard no_sigpipe;

    Socket sock = connect_any(*url, ex);
    if (sock.fd < 0) return std::nullopt;
    Stream stream(std::move(sock), ex);
    if (url->scheme == Scheme::Https && !stream.start_tls(url->host)) return std::nullopt;
    if (!stream.write_all(request_text(*url))) return std::nullopt;

    // The bytes up to the header's end go into `head`, the rest straight
    // into `body`, each piece appended from a buffer on the stack: a large
    // download is neither zero-filled nor moved after the header. A
    // Content-Length only reserves room (never more than the size bound);
    // the response rules do not use it. Without one, room for the whole
    // size bound is reserved: only the pages written are ever touched, and
    // the body is never copied to a larger buffer as it grows. A digest of the body is fed
    // on a second thread, from the body itself, a little behind the reading.
    std::string head, body;
    BodyHasher hasher(body_digest);
    bool in_body = false;
    size_t total = 0;
    char piece[kReadPiece];
    for (;;) {
        size_t got = 0;
        auto r = stream.read(piece, sizeof piece, got);
        if (r == Stream::Read::Failed) return std::nullopt;
        // The overall end before the header's end: no answer. After it, the
        // end cuts the answer like a silent read (a host that never closes).
        if (r == Stream::Read::Expired && !in_body) return ex.fail_expired();
        if (r != Stream::Read::Data) break;  // end of stream, a silent read limit, the overall end
        total += got;
        if (in_body) {
            if (body.size() + got > body.capacity()) {
                hasher.before_move();
                reserve_body(body, std::max(body.capacity() * 2, body.size() + got));
            }
            body.append(piece, got);
            hasher.publish(body);
        } else {
            size_t from = head.size() < 3 ? 0 : head.size() - 3;
            head.append(piece, got);
            if (auto end = head.find("\r\n\r\n", from); end != std::string::npos) {
                in_body = true;
                size_t hint = length_hint(std::string_view(head).substr(0, end + 2));
                reserve_body(body, hint != 0 ? std::min(hint, limits.cap + kReadPiece) : limits.cap + kReadPiece);
                body.append(head, end + 4);
                head.resize(end + 4);
                hasher.publish(body);
            }
        }
        if (total > limits.cap) break;
    }
    hasher.finish();
    if (!in_body) return ex.fail(total <= 3 ? "no answer" : "the answer has no header end");
    auto status = read_status(head);
    if (!status) return ex.fail("the answer has no status");
    return Response{*status, std::move(body)};
}

std::optional<std::string> http_get_text(std::string_view url, std::string* failure, Clock::time_point from) {
    Limits limits = kTextLimits;
    limits.from = from;
    auto r = http_get(url, limits, failure);
    if (!r) return std::nullopt;
    if (r->status < 200 || r->status > 299) {
        if (failure) *failure = "HTTP " + std::to_string(r->status);
        return std::nullopt;
    }
    return text::utf8_lossy(r->body);
}

Download http_download(std::string_view url, Sha256* body_digest, const Limits& limits) {
    Download d;
    auto r = http_get(url, limits, &d.reason, body_digest);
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
