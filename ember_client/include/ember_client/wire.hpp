#pragma once
// The TCP wire layer over POSIX sockets: connect with a time limit, socket
// options, sending and receiving with time limits, the S101 message handler
// and the Glow request builders.

#include <chrono>
#include <cstdint>
#include <string>

#include "ember_client/exceptions.hpp"
#include "ember_client/glow.hpp"
#include "ember_client/reader.hpp"
#include "ember_client/s101.hpp"
#include "ember_client/tree_analysis.hpp"

namespace zoduraz::ember_client {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// The address to connect to. The port is kept wide so that a number above
// 65535 is refused by connectTcp instead of being wrapped to 16 bits.
struct EmberEndpoint {
    std::string host;
    std::int64_t port = 9000;
};

// Owns a socket; closes it when released or given another one.
class SocketHolder {
public:
    SocketHolder() = default;
    explicit SocketHolder(SocketHandle s) : s_(s) {}
    ~SocketHolder() { reset(); }
    SocketHolder(SocketHolder&& o) noexcept : s_(o.release()) {}
    SocketHolder& operator=(SocketHolder&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;

    SocketHandle get() const { return s_; }
    bool valid() const { return s_ != kInvalidSocket; }
    SocketHandle release() {
        SocketHandle s = s_;
        s_ = kInvalidSocket;
        return s;
    }
    void reset(SocketHandle s = kInvalidSocket);
    // shutdown in both directions, then close.
    void shutdownAndClose();

private:
    SocketHandle s_ = kInvalidSocket;
};

// Resolves and connects (3 s per address); returns a connected blocking
// socket the caller owns. Throws NetException "resolve <host> failed",
// "connect <host>:<port> failed" or, for a port outside 1..65535,
// "invalid port <port> for <host>".
SocketHandle connectTcp(const EmberEndpoint& endpoint);

void setNoDelay(SocketHandle s, bool on);
// SO_SNDTIMEO in whole milliseconds; the duration is given in microseconds.
void setSendTimeout(SocketHandle s, std::chrono::microseconds duration);

// Sends the whole buffer; returns the bytes sent (0 when length <= 0).
// Throws TimeoutException "send timeout" or NetException "send failed".
int sendAll(SocketHandle s, const std::uint8_t* data, int length);
inline int sendAll(SocketHandle s, const Bytes& data) { return sendAll(s, data.data(), static_cast<int>(data.size())); }

// One connection's receive state.
struct ReceiveContext {
    ReceiveContext(CapturingDomReader& r, SocketHolder& s) : reader(r), socket(s) {}

    CapturingDomReader& reader;
    SocketHolder& socket;
    S101Decoder decoder;
    bool keepAliveSeen = false;
    // Keep-alive requests are answered without waiting on the socket: an
    // answer that does not fit into the socket's send buffer at once is kept
    // here (what is left of it) and written on by later receive steps. There
    // is at most one such answer; requests that arrive while it waits are
    // not answered, only counted. A provider that floods requests and stops
    // reading therefore never holds a receive step beyond its own time.
    Bytes pendingKeepAlive;
    std::size_t keepAlivesDropped = 0;

    // Called by the decoder for a dropped frame: the message it belonged to
    // is lost, so the reader starts afresh.
    void onS101FrameDropped() { reader.reset(); }
};

// Writes on the waiting keep-alive answer as far as the socket takes it now
// (never blocks); a failed write drops it (the broken socket shows up at the
// next receive or send).
void flushKeepAlive(ReceiveContext& context);

// The handler the receive step passes to the decoder.
void handleS101Message(ReceiveContext& context, const std::uint8_t* first, const std::uint8_t* last);

// The most bytes one receive step reads.
inline constexpr std::size_t kReceiveChunk = 4096;

// One receive step of at most timeoutMs (first writing on a waiting
// keep-alive answer, without blocking). True: stop waiting (a root is
// queued, the peer closed, or a socket error put its text in *error).
// False: nothing complete arrived. Never throws.
bool receiveAndDecode(ReceiveContext& context, int timeoutMs, std::string* error = nullptr);

// BER encoding of a Glow tree given by its root collection.
Bytes encodeGlow(const glow::RootElementCollection& root);

// Ready S101 frames of the requests the consumer sends.
Bytes buildRootGetDirectory();
Bytes buildNodeCommand(const EmberOid& path, std::int32_t command);
Bytes buildSetBoolean(const EmberOid& path, bool value);
Bytes buildSetReal(const EmberOid& path, double value);
Bytes buildSetInteger(const EmberOid& path, std::int32_t value);

}  // namespace zoduraz::ember_client
