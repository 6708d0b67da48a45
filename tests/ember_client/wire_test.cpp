/*
 * Exercises the client's S101 wire layer with GoogleTest: building request frames, decoding
 * received ones, answering keep-alives, and connecting and sending over TCP. Frames are either
 * passed straight to the context's decoder or written to the peer end of a socket pair, from which
 * receiveAndDecode reads them. Decoded messages collect in a CapturingDomReader, where the tests
 * inspect the tree. A ReceiveContext ties the reader to the socket and carries decoder and
 * keep-alive state from one receive step to the next.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/refused_port.hpp"
#include "ember_client/wire.hpp"
#include "test_util.hpp"

using namespace zoduraz::ember_client;
using zoduraz::ember_client::test::hex;

namespace {

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port at bind, so getsockname has to run after bind to
        // learn the number, which arrives in network byte order.
        a.sin_port = 0;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Blocks until a connection is queued. The caller owns the returned descriptor and closes it.
    int accept() { return ::accept(fd, nullptr, nullptr); }
};

// Two connected Unix-domain stream sockets. The local end closes itself through its holder, while
// peer is a raw descriptor. A test that closes peer early sets it to -1, so that the destructor
// does not close a number the system may have handed out again.
struct Pair {
    SocketHolder local;
    int peer = -1;
    Pair() {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        local.reset(sv[0]);
        peer = sv[1];
    }
    ~Pair() {
        if (peer >= 0) ::close(peer);
    }
    // ASSERT_EQ needs a function returning void. On failure it leaves only this function, so the
    // calling test runs on.
    void send(const Bytes& b) const { ASSERT_EQ(::write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Takes up to 4096 bytes without waiting. Nothing queued, a closed connection and an error all
    // give an empty result, so call it only after the step that should have written.
    Bytes readSome() const {
        std::uint8_t buf[4096];
        ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
};

// The cast is unchecked: the node must be non-null and really a container. The reference stays
// valid only as long as the node's owner keeps it.
const dom::Container& rootOf(const dom::Node* n) { return static_cast<const dom::Container&>(*n); }

}  // namespace

TEST(GlowBuilders, RootGetDirectory) {
    Bytes f = buildRootGetDirectory();
    // rfind with position 0 matches only at the start, so this compares a prefix and leaves out
    // the checksum and end byte. FD escapes the next byte by XOR with 20: FD DF stands for FF, the
    // one-byte integer -1 expected below as the field mask. The BER lengths count unescaped bytes,
    // so 62 0A covers ten bytes ending in that FF.
    EXPECT_EQ(
        hex(f).rfind("FE 00 0E 00 01 C0 01 02 32 02 60 10 6B 0E A0 0C 62 0A A0 03 02 01 20 A1 03 02 01 FD DF ", 0), 0u)
        << hex(f);
    Pair p;
    CapturingDomReader reader;
    ReceiveContext ctx(reader, p.local);
    // The decoder gets the bytes directly, without the socket; the pair is there because a context
    // needs one. The callback runs for a completed frame and hands its content on to the message
    // handler.
    ctx.decoder.read(
        f.data(), f.data() + f.size(),
        [](const std::uint8_t* a, const std::uint8_t* b, ReceiveContext& c) { handleS101Message(c, a, b); }, ctx);
    ASSERT_EQ(reader.size(), 1u);
    const auto& root = rootOf(reader.front());
    ASSERT_EQ(root.size(), 1u);
    const glow::Command* cmd = glow::asCommand(*root.members()[0]);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->number(), 32);
    EXPECT_EQ(cmd->dirFieldMask(), -1);
}

TEST(GlowBuilders, NodeCommandAndWrites) {
    auto decode = [](const Bytes& frame) {
        Pair p;
        CapturingDomReader reader;
        ReceiveContext ctx(reader, p.local);
        ctx.decoder.read(
            frame.data(), frame.data() + frame.size(),
            [](const std::uint8_t* a, const std::uint8_t* b, ReceiveContext& c) { handleS101Message(c, a, b); }, ctx);
        // Moves ownership of the tree out, since the reader ends with this lambda.
        return reader.takeFront();
    };
    {
        // 300 is above 127, so in base 128 it takes two bytes (82 2C), which covers multi-byte
        // path elements.
        auto r = decode(buildNodeCommand({1, 2, 300}, 30));
        ASSERT_TRUE(r);
        const auto& root = rootOf(r.get());
        const glow::QualifiedNode* qn = glow::asQualifiedNode(*root.members().at(0));
        ASSERT_NE(qn, nullptr);
        EXPECT_EQ(qn->path(), (ber::ObjectIdentifier{1, 2, 300}));
        ASSERT_NE(qn->children(), nullptr);
        const glow::Command* cmd = glow::asCommand(*qn->children()->members().at(0));
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(cmd->number(), 30);
        EXPECT_EQ(cmd->dirFieldMask(), -1);
    }
    // Uses EXPECT because ASSERT macros cannot be used in a lambda that returns a value. The
    // deduced return type is not a reference, so the value is copied out before the tree is freed.
    auto valueOf = [&](const Bytes& frame) {
        auto r = decode(frame);
        const glow::QualifiedParameter* qp = glow::asQualifiedParameter(*rootOf(r.get()).members().at(0));
        EXPECT_NE(qp, nullptr);
        EXPECT_EQ(qp->path(), (ber::ObjectIdentifier{1, 5, 7}));
        EXPECT_FALSE(qp->identifier().has_value());
        return qp->value().value();
    };
    EXPECT_EQ(valueOf(buildSetBoolean({1, 5, 7}, true)).asBoolean(), true);
    EXPECT_EQ(valueOf(buildSetBoolean({1, 5, 7}, false)).asBoolean(), false);
    // Compared exactly, so the double must survive encoding and decoding without any rounding.
    EXPECT_EQ(valueOf(buildSetReal({1, 5, 7}, -12.345)).asReal(), -12.345);
    EXPECT_EQ(valueOf(buildSetInteger({1, 5, 7}, -1234)).asInteger(), -1234);
    EXPECT_EQ(valueOf(buildSetInteger({1, 5, 7}, 2147483647)).asInteger(), 2147483647);
}

// A socket pair whose local end feeds a receive context.
class WireMessages : public ::testing::Test {
protected:
    // Up to `steps` receive steps of 100 ms each, until one decodes a message.
    bool receiveWithin(int steps, std::string* error = nullptr) {
        bool got = false;
        // Stops at the first step that returns true. A closed peer also gives true, so callers
        // check the reader as well.
        for (int i = 0; i < steps && !got; ++i) got = receiveAndDecode(ctx, 100, error);
        return got;
    }
    // Declaration order matters: the context is built from the pair and the reader, so both must
    // be constructed before it and destroyed after it.
    Pair p;
    CapturingDomReader reader;
    ReceiveContext ctx{reader, p.local};
};

TEST_F(WireMessages, KeepAliveRequestAnsweredInTheSameStep) {
    p.send(encodeS101KeepAliveRequest());
    std::string error;
    // False because a keep-alive is not a decoded message. The answer is already written when the
    // step returns, which is why the non-waiting read below finds it.
    EXPECT_FALSE(receiveAndDecode(ctx, 200, &error));
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(ctx.keepAliveSeen);
    EXPECT_EQ(hex(p.readSome()), "FE 00 0E 02 01 FD DC CE FF");
}

TEST_F(WireMessages, KeepAliveResponseNoted) {
    p.send(encodeS101KeepAliveResponse());
    EXPECT_FALSE(receiveAndDecode(ctx, 200));
    EXPECT_TRUE(ctx.keepAliveSeen);
    // A response must not be answered, or two ends would keep replying to each other.
    EXPECT_TRUE(p.readSome().empty());
}

TEST_F(WireMessages, ApplicationBytesSkippedAndShortOrForeignIgnored) {
    glow::RootElementCollection root;
    root.add<glow::Node>(9);
    Bytes ber = encodeGlow(root);
    // The 0x03 announces three application bytes, AA BB CC, which must be skipped before the BER
    // payload begins.
    Bytes content = {0x00, 0x0E, 0x00, 0x01, 0xC0, 0x01, 0x03, 0xAA, 0xBB, 0xCC};
    content.insert(content.end(), ber.begin(), ber.end());
    // Same payload, but with 0F instead of 0E as second byte. Decoding it would put a root in the
    // reader that does not belong there.
    Bytes foreign = {0x00, 0x0F, 0x00, 0x01, 0xC0, 0x01, 0x00};
    foreign.insert(foreign.end(), ber.begin(), ber.end());
    p.send(encodeS101Content(foreign.data(), foreign.size()));
    Bytes shortOne = {0x00, 0x0E, 0x00};
    p.send(encodeS101Content(shortOne.data(), shortOne.size()));
    p.send(encodeS101Content(content.data(), content.size()));
    std::string error;
    bool got = receiveWithin(5, &error);
    ASSERT_TRUE(got);
    ASSERT_EQ(reader.size(), 1u);
    EXPECT_EQ(glow::asNode(*rootOf(reader.front()).members()[0])->number(), 9);
}

TEST_F(WireMessages, MultiPacketMessageJoins) {
    glow::RootElementCollection root;
    for (int i = 0; i < 50; ++i) root.add<glow::Node>(i);
    Bytes ber = encodeGlow(root);
    // Cuts the payload into three nearly equal parts: 100 bytes would give cuts at 33 and 66, so
    // parts of 33, 33 and 34. Flag 0x80 marks the first packet, 0x00 a middle one and 0x40 the
    // last.
    std::size_t a = ber.size() / 3, b = 2 * ber.size() / 3;
    Bytes wire = encodeS101Packet(0x80, ber.data(), a);
    Bytes mid = encodeS101Packet(0x00, ber.data() + a, b - a);
    Bytes last = encodeS101Packet(0x40, ber.data() + b, ber.size() - b);
    wire.insert(wire.end(), mid.begin(), mid.end());
    wire.insert(wire.end(), last.begin(), last.end());
    // Deliver it in small pieces over several receive steps.
    bool got = false;
    // Pieces of 7 bytes ignore packet borders, so the decoder must keep partial frames between
    // steps. The min shortens the last piece, and only that piece may complete the message.
    for (std::size_t off = 0; off < wire.size(); off += 7) {
        p.send(Bytes(wire.begin() + off, wire.begin() + std::min(off + 7, wire.size())));
        got = receiveAndDecode(ctx, 100);
        if (off + 7 < wire.size()) {
            EXPECT_FALSE(got);
        }
    }
    EXPECT_TRUE(got);
    ASSERT_EQ(reader.size(), 1u);
    EXPECT_EQ(rootOf(reader.front()).size(), 50u);
}

TEST_F(WireMessages, NewMessageResetsAnUnfinishedOne) {
    glow::RootElementCollection root;
    root.add<glow::Node>(3);
    Bytes ber = encodeGlow(root);
    // A first packet whose message never ends, then a complete message.
    Bytes wire = encodeS101Packet(0x80, ber.data(), ber.size() - 2);
    Bytes whole = encodeS101Frame(ber);
    wire.insert(wire.end(), whole.begin(), whole.end());
    p.send(wire);
    // The unfinished packet lacks its last two bytes. If its data were kept, the whole message
    // would be appended to it and swallowed by the open element.
    EXPECT_TRUE(receiveAndDecode(ctx, 200));
    ASSERT_EQ(reader.size(), 1u);
    EXPECT_EQ(glow::asNode(*rootOf(reader.front()).members()[0])->number(), 3);
}

TEST_F(WireMessages, BadElementDoesNotSpoilLaterMessages) {
    // The outer element holds 3 bytes; the child's header uses two of them and claims 9 more, with
    // only one left.
    Bytes junk = {0x60, 0x03, 0x6B, 0x09, 0x00};  // child longer than its parent
    p.send(encodeS101Frame(junk));
    glow::RootElementCollection root;
    root.add<glow::Node>(4);
    // Sent with flags 0x00 (a continuation) so only the reader's own reset helps.
    Bytes ber = encodeGlow(root);
    p.send(encodeS101Packet(0x00, ber.data(), ber.size()));
    bool got = receiveWithin(5);
    ASSERT_TRUE(got);
    EXPECT_EQ(glow::asNode(*rootOf(reader.front()).members()[0])->number(), 4);
}

TEST(WireReceive, TimeoutAndPeerClose) {
    Pair p;
    CapturingDomReader reader;
    ReceiveContext ctx(reader, p.local);
    std::string error;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(receiveAndDecode(ctx, 50, &error));
    // The lower bound shows that the step really waited; 45 instead of 50 leaves room for timer
    // granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
    EXPECT_TRUE(error.empty());
    ::close(p.peer);
    p.peer = -1;
    // An orderly close returns true with no error and no message, so true alone does not mean that
    // something was decoded.
    EXPECT_TRUE(receiveAndDecode(ctx, 50, &error));
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(reader.empty());
}

TEST(WireConnect, ConnectsOverLoopbackAndSends) {
    Listener l;
    // Connecting before accept works in one thread because the kernel completes the handshake into
    // the listen queue.
    SocketHolder s(connectTcp({"127.0.0.1", l.port}));
    ASSERT_TRUE(s.valid());
    setNoDelay(s.get(), true);
    setSendTimeout(s.get(), std::chrono::microseconds(3000000));
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 3);
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    Bytes ka = encodeS101KeepAliveRequest();
    EXPECT_EQ(sendAll(s.get(), ka), static_cast<int>(ka.size()));
    // Zero and negative lengths send nothing and return 0 instead of throwing.
    EXPECT_EQ(sendAll(s.get(), ka.data(), 0), 0);
    EXPECT_EQ(sendAll(s.get(), ka.data(), -5), 0);
    std::uint8_t buf[16];
    EXPECT_EQ(::recv(peer, buf, ka.size(), MSG_WAITALL), static_cast<ssize_t>(ka.size()));
    // localhost resolves as well.
    SocketHolder s2(connectTcp({"localhost", l.port}));
    EXPECT_TRUE(s2.valid());
    ::close(peer);
}

TEST(WireConnect, Failures) {
    try {
        connectTcp({"", 9000});
        FAIL();
    } catch (const NetException& e) {
        // The two spaces surround the empty host name.
        EXPECT_STREQ(e.what(), "resolve  failed");
    }
    zoduraz::testing::RefusedPort refused;
    const int port = refused.port();
    try {
        connectTcp({"127.0.0.1", port});
        FAIL();
    } catch (const NetException& e) {
        EXPECT_EQ(std::string(e.what()), "connect 127.0.0.1:" + std::to_string(port) + " failed");
    }
    try {
        // Beyond 65535. Cut to 16 bits it would become 4464, a valid but wrong port, so the range
        // check must come before any conversion.
        connectTcp({"127.0.0.1", 70000});
        FAIL();
    } catch (const NetException& e) {
        EXPECT_STREQ(e.what(), "invalid port 70000 for 127.0.0.1");
    }
    EXPECT_THROW(connectTcp({"127.0.0.1", 0}), NetException);
    // All three are Exceptions.
    static_assert(std::is_base_of_v<Exception, NetException>);
    static_assert(std::is_base_of_v<Exception, TimeoutException>);
    static_assert(std::is_base_of_v<std::runtime_error, Exception>);
}

TEST(WireSend, TimeoutWhenPeerStopsReadingAndFailureWhenClosed) {
    Pair p;
    int small = 4096;
    ::setsockopt(p.local.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setSendTimeout(p.local.get(), std::chrono::microseconds(100000));
    // 1 MiB is far more than the reduced send buffer takes, so with nobody reading the send stalls
    // until the 100 ms limit.
    Bytes big(1 << 20, 0x55);
    try {
        sendAll(p.local.get(), big);
        FAIL();
    } catch (const TimeoutException& e) {
        EXPECT_STREQ(e.what(), "send timeout");
    }
    ::close(p.peer);
    p.peer = -1;
    try {
        sendAll(p.local.get(), big);  // EPIPE, no SIGPIPE
        FAIL();
    } catch (const NetException& e) {
        EXPECT_STREQ(e.what(), "send failed");
    }
}

TEST(WireReceive, KeepAliveFloodOfAProviderThatStopsReading) {
    // The provider writes keep-alive requests without end and reads nothing;
    // our send buffer fills up after a few thousand answers.
    Listener l;
    SocketHolder s(connectTcp({"127.0.0.1", l.port}));
    ASSERT_TRUE(s.valid());
    setSendTimeout(s.get(), std::chrono::microseconds(3000000));  // as the session sets it
    int small = 4096;
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Bytes flood;
    Bytes ka = encodeS101KeepAliveRequest();
    while (flood.size() < (std::size_t{1} << 20)) flood.insert(flood.end(), ka.begin(), ka.end());
    // Borrows flood and peer by reference, so it must be joined before either goes away.
    // MSG_NOSIGNAL turns a broken connection into a failed send, which ends the loop, instead of a
    // signal that would kill the process.
    std::thread provider([&] {
        for (;;) {
            if (::send(peer, flood.data(), flood.size(), MSG_NOSIGNAL) <= 0) return;
        }
    });

    CapturingDomReader reader;
    ReceiveContext ctx(reader, s);
    std::string error;
    // Each step ends within its own time: 300 steps of 20 ms take seconds.
    // Answering every request with a blocking send would hold a single step
    // for 3 s per answer once the buffer is full, hours for one step.
    auto t0 = std::chrono::steady_clock::now();
    for (int step = 0; step < 300; ++step) {
        // EXPECT rather than ASSERT: returning early would destroy a joinable thread, which
        // terminates the program.
        EXPECT_FALSE(receiveAndDecode(ctx, 20, &error)) << error;
    }
    // Taken before the shutdown and join, so only the receive steps count. They wait about 300 ×
    // 20 ms = 6 s, well under the 60 s limit.
    auto took = std::chrono::steady_clock::now() - t0;
    ::shutdown(s.get(), SHUT_RDWR);  // ends the provider's send
    ::shutdown(peer, SHUT_RDWR);
    provider.join();
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_TRUE(ctx.keepAliveSeen);
    EXPECT_GT(ctx.keepAlivesDropped, 0u) << "the send buffer never filled";
    // At most one answer may wait; further ones are dropped and counted, so the backlog cannot
    // grow with the flood.
    EXPECT_LE(ctx.pendingKeepAlive.size(), encodeS101KeepAliveResponse().size());
    ::close(peer);
}

TEST_F(WireMessages, WaitingKeepAliveAnswerIsWrittenOnLater) {
    // An answer that found the socket full: the next step writes it.
    ctx.pendingKeepAlive = encodeS101KeepAliveResponse();
    p.send(encodeS101KeepAliveRequest());
    std::string error;
    EXPECT_FALSE(receiveAndDecode(ctx, 200, &error));
    EXPECT_TRUE(ctx.pendingKeepAlive.empty());
    EXPECT_EQ(ctx.keepAlivesDropped, 0u);
    // Two complete 9-byte answers, one for the waiting entry and one for the new request, with
    // neither dropped nor interleaved.
    EXPECT_EQ(hex(p.readSome()), "FE 00 0E 02 01 FD DC CE FF FE 00 0E 02 01 FD DC CE FF");
}
