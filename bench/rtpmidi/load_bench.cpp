// Benchmark (not a test): the session layer's cost in the MCU poll loop.
//  1. 32 sessions, each invited by its own slot to one of 32 npm rtpmidi
//     peers on loopback (tests/peers/rtpmidi/peer.js in one node process),
//     each sending 1,000 messages a second (a fader's pitch bend) for the run.
//  2. The same poll loop with no session at all.
// Reports the share of one core used by this process (getrusage over wall
// time) and, next to it, what the node peers used to receive the same
// traffic, and what a bare loop of the same sendto calls costs (32 UDP
// sockets, one datagram of the same size and layout per socket and
// millisecond, to the same peers). Aims: under 5 % with 32 sessions, under 0.5 % idle.
// The anchor does nothing but send: no readiness check for what the peers
// send back, no timers, no per-peer state; the poll loop must do all three,
// so a ratio of 1.0 would mean that they cost nothing.
//
//   rtpmidi_load_bench [seconds]   (default 5)
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../tests/rtpmidi/node_peer.hpp"
#include "../../tests/rtpmidi/raw_peer.hpp"
#include "rtpmidi/slot_table.hpp"
#include "rtpmidi/slots.h"
#include "report.hpp"

using Clock = std::chrono::steady_clock;

namespace {

int connected = 0;

struct Cpu {
    double user, system;
};
Cpu cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6, u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6};
}
struct Share {
    double total, user;
};

void sleepMs(long ms) {
    timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

// The MCU poll thread's loop: a batch of sends, one rtpPoll, and a 1 ms
// sleep when nothing was active. Answers the share of one core used, in all
// and in user space (the rest is the kernel's: sendto, poll, the sleep).
Share runLoop(double seconds, int sessions, long& sent, bool poll = true) {
    std::string names[RTP_SLOT_COUNT];
    for (int i = 0; i < RTP_SLOT_COUNT; ++i) names[i] = "surface-" + std::to_string(i);
    const auto start = Clock::now();
    const Cpu cpu0 = cpuSeconds();
    auto nextTick = start;
    int value = 0;
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        const auto now = Clock::now();
        if (sessions > 0 && now >= nextTick) {  // 1,000 messages a second per session
            nextTick += std::chrono::milliseconds(1);
            if (nextTick < now - std::chrono::milliseconds(10)) nextTick = now;  // a stall is not made up
            value = (value + 37) & 0x3FFF;
            const uint8_t bend[3] = {0xE0, static_cast<uint8_t>(value & 0x7F), static_cast<uint8_t>(value >> 7)};
            for (int i = 0; i < sessions; ++i) {
                rtpSend(names[i].c_str(), bend, 3);
                ++sent;
            }
        }
        const bool active = poll && rtpPoll();
        if (!active && (sessions == 0 || Clock::now() < nextTick)) sleepMs(1);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const Cpu cpu1 = cpuSeconds();
    return {100.0 * (cpu1.user + cpu1.system - cpu0.user - cpu0.system) / wall, 100.0 * (cpu1.user - cpu0.user) / wall};
}

// The anchor: the same 32,000 datagrams a second with nothing around them,
// one sendto per socket and millisecond at the same pace, sleeping between.
// Each datagram is the one our sessions send in this run, byte for byte in
// its layout (24 bytes): the RTP header, the command section with the pitch
// bend, and the journal of channel 1 with its chapter W; the sequence number
// and the journal's checkpoint count up as ours do. The peers parse it as
// they parse ours (a datagram they cannot parse would stop them, and the
// anchor would then pay for ICMP port-unreachable instead of delivery).
Share bareSendLoop(double seconds, int sessions, uint16_t peerBase) {
    int fds[RTP_SLOT_COUNT];
    sockaddr_in to[RTP_SLOT_COUNT];
    for (int i = 0; i < sessions; ++i) {
        fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
        to[i] = sockaddr_in{};
        to[i].sin_family = AF_INET;
        to[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to[i].sin_port = htons(static_cast<uint16_t>(peerBase + 2 * i + 1));
    }
    uint8_t datagram[24] = {0x80, 0x61, 0,    0,    0,    0,    0,    0,   0x12, 0x34, 0x56, 0x78,  // RTP header
                            0x43, 0xE0, 0x00, 0x40,                           // J, 3 bytes: E0 00 40
                            0x20, 0,    0,    0x00, 0x05, 0x10, 0x80, 0x40};  // journal, chapter W
    uint16_t sequence = 0;
    const auto start = Clock::now();
    const Cpu cpu0 = cpuSeconds();
    auto nextTick = start;
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        const auto now = Clock::now();
        if (now >= nextTick) {
            nextTick += std::chrono::milliseconds(1);
            if (nextTick < now - std::chrono::milliseconds(10)) nextTick = now;
            ++sequence;
            datagram[2] = datagram[17] = static_cast<uint8_t>(sequence >> 8);
            datagram[3] = datagram[18] = static_cast<uint8_t>(sequence);
            for (int i = 0; i < sessions; ++i)
                sendto(fds[i], datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to[i]), sizeof to[i]);
        }
        if (Clock::now() < nextTick) sleepMs(1);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const Cpu cpu1 = cpuSeconds();
    for (int i = 0; i < sessions; ++i) close(fds[i]);
    return {100.0 * (cpu1.user + cpu1.system - cpu0.user - cpu0.system) / wall, 100.0 * (cpu1.user - cpu0.user) / wall};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int sessions = RTP_SLOT_COUNT;
    zoduraz::rtpmidi::setSessionPortBase(static_cast<uint16_t>(30000 + 2 * (getpid() % 5000)));
    rtpInit(
        nullptr, [](const char*, const char*) { ++connected; }, nullptr, nullptr);

    zoduraz::rtpmidi::test::NodePeer peers;
    if (!peers.start("BenchPeer", sessions, "count")) {
        std::fprintf(stderr, "cannot start the npm rtpmidi peers (run scripts/install-deps.sh)\n");
        return 1;
    }
    for (int i = 0; i < sessions; ++i) {
        const int rc = rtpConnect(("surface-" + std::to_string(i)).c_str(), "127.0.0.1", peers.port() + 2 * i, "Bench");
        if (rc != 0) {
            std::fprintf(stderr, "rtpConnect %d answered %d\n", i, rc);
            return 1;
        }
    }
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (connected < sessions && Clock::now() < deadline) {
        if (!rtpPoll()) sleepMs(1);
    }
    if (connected < sessions) {
        std::fprintf(stderr, "only %d of %d sessions connected\n", connected, sessions);
        return 1;
    }
    long sent = 0;
    auto statsOf = [&] {
        peers.command({{"cmd", "stats"}});
        auto s = peers.next([](const nlohmann::json& e) { return e["event"] == "stats"; }, 5000, [] { rtpPoll(); });
        return s ? *s : nlohmann::json{{"messages", 0}, {"cpuMs", 0}};
    };
    const nlohmann::json before = statsOf();
    const Share busy = runLoop(seconds, sessions, sent);
    // Let the last packets land before counting.
    for (int i = 0; i < 200; ++i) {
        rtpPoll();
        sleepMs(1);
    }
    const nlohmann::json after = statsOf();
    const double received = after["messages"].get<double>() - before["messages"].get<double>();
    const double peerCore = (after["cpuMs"].get<double>() - before["cpuMs"].get<double>()) / 10.0 / (seconds + 0.2);

    const Share anchor = bareSendLoop(seconds, sessions, static_cast<uint16_t>(peers.port()));

    rtpShutdownAll();
    peers.stop();
    long none = 0;
    const Share idle = runLoop(seconds, 0, none);
    const Share bare = runLoop(seconds, 0, none, false);

    std::printf(
        "32 sessions x 1000 msg/s: %.2f %% of one core (aim < 5 %%; %.2f %% in user space), %ld sent, "
        "%.0f received by the peers\n",
        busy.total, busy.user, sent, received);
    std::printf("  npm rtpmidi peers receiving the same traffic: %.1f %% of one core\n", peerCore);
    std::printf("no session, idle poll loop: %.3f %% of one core (aim < 0.5 %%; %.3f %% in user space)\n", idle.total,
                idle.user);
    std::printf("  the same loop without rtpPoll (the 1 ms sleep's own cost): %.3f %% of one core\n", bare.total);
    std::printf("bare sendto loop, the same 32,000 datagrams a second: %.2f %% of one core\n", anchor.total);
    zoduraz::bench::report("RTP-MIDI 32 sessions x 1000 msg/s", "% core", busy.total, "bare sendto loop", anchor.total);
    zoduraz::bench::report("RTP-MIDI idle poll loop", "% core", idle.total, "bare 1 ms sleep loop", bare.total);
    return 0;
}
