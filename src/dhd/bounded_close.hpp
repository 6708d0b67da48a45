#pragma once
// The layer under the session's WebSocket stream that bounds every closing
// handshake in time. Beast ends a connection with a "teardown" that waits
// for the peer to close its side: after our Close frame (our stop), after
// answering the core's Close, and after failing the connection on a
// protocol error (invalid UTF-8, a masked frame, an oversized control
// frame, a frame over the limit). A core that never closes would hold that
// wait, and with it the session, for good. This layer gives the wait a
// time limit; when it passes, the TCP connection is dropped and the
// teardown counts as done.
//
// Everything else passes straight through to the next layer (a
// beast::tcp_stream, or TLS over one).

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace zoduraz::dhd {

template <class Next>
class BoundedClose {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit BoundedClose(std::chrono::milliseconds limit, Args&&... args)
        : next_(std::forward<Args>(args)...), limit_(limit) {}

    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }
    std::chrono::milliseconds close_limit() const { return limit_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return next_.async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    Next next_;
    std::chrono::milliseconds limit_;
};

// Found by Beast through argument-dependent lookup for every teardown of a
// stream over BoundedClose.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BoundedClose<Next>& stream, Handler&& handler) {
    struct Shared {
        explicit Shared(typename Next::executor_type ex) : timer(std::move(ex)) {}
        boost::asio::steady_timer timer;
        bool timed_out = false;
    };
    auto shared = std::make_shared<Shared>(stream.get_executor());
    shared->timer.expires_after(stream.close_limit());
    shared->timer.async_wait([&stream, shared](boost::system::error_code ec) {
        if (ec) return;
        shared->timed_out = true;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(stream).socket().close(ignored);
    });
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(),
                   [shared, h = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
                       shared->timer.cancel();
                       // A peer that never closed its side: the connection is
                       // gone all the same, which is what a teardown is for.
                       if (shared->timed_out) ec = {};
                       std::move(h)(ec);
                   });
}

}  // namespace zoduraz::dhd
