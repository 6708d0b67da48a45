#pragma once
// A scripted AppleMIDI workstation for tests and benchmarks: two loopback
// UDP sockets (control P, data P + 1) that accept invitations, answer clock
// sync, keep every packet with its arrival time, and send MIDI as RTP-MIDI
// data packets without a journal. Written from the public packet layouts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zoduraz::testing {

using namespace std::chrono;

// A workstation on two UDP sockets that accepts invitations and answers
// clock sync; it keeps every packet it receives.
class AppleMidiPeer {
public:
    struct Packet {
        int fd_index;  // 0 control, 1 data
        steady_clock::time_point at;
        std::vector<uint8_t> bytes;
    };

    AppleMidiPeer() {
        std::mt19937 rng(std::random_device{}());
        for (int attempt = 0; attempt < 50; ++attempt) {
            port_ = static_cast<uint16_t>(20000 + 2 * (rng() % 10000));
            control_ = bind_at(port_);
            data_ = bind_at(port_ + 1);
            if (control_ >= 0 && data_ >= 0) return;
            if (control_ >= 0) close(control_);
            if (data_ >= 0) close(data_);
        }
        port_ = 0;  // no pair found: port() is 0
    }
    ~AppleMidiPeer() {
        close(control_);
        close(data_);
    }
    uint16_t port() const { return port_; }
    const std::vector<Packet>& packets() const { return packets_; }

    // Serves for up to `timeout`, until `done` says so; answers IN and CK 0.
    template <class Done>
    bool serve(milliseconds timeout, Done done) {
        auto end = steady_clock::now() + timeout;
        while (steady_clock::now() < end) {
            if (done()) return true;
            pollfd fds[2] = {{control_, POLLIN, 0}, {data_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i)
                if (fds[i].revents & POLLIN) receive(fds[i].fd);
        }
        return done();
    }

    bool got(const char* cmd, int fd_index) const {
        for (auto& p : packets_)
            if (p.fd_index == fd_index && p.bytes.size() >= 4 && p.bytes[0] == 0xFF && p.bytes[2] == cmd[0] && p.bytes[3] == cmd[1]) return true;
        return false;
    }
    int count(const char* cmd) const {
        int n = 0;
        for (auto& p : packets_)
            if (p.bytes.size() >= 4 && p.bytes[0] == 0xFF && p.bytes[2] == cmd[0] && p.bytes[3] == cmd[1]) ++n;
        return n;
    }
    // RTP data packets (not AppleMIDI commands) whose command section holds `midi`.
    bool got_midi(const std::vector<uint8_t>& midi) const {
        for (auto& p : packets_) {
            if (p.fd_index != 1 || p.bytes.size() < 13 || p.bytes[0] == 0xFF) continue;
            const auto& b = p.bytes;
            if (std::search(b.begin() + 12, b.end(), midi.begin(), midi.end()) != b.end()) return true;
        }
        return false;
    }
    void send_midi(const std::vector<uint8_t>& midi) {
        std::vector<uint8_t> pkt = {0x80, 0x61, uint8_t(seq_ >> 8), uint8_t(seq_), 0, 0, 0, 1};
        ++seq_;
        put32(pkt, ssrc_);
        pkt.push_back(static_cast<uint8_t>(midi.size()));
        pkt.insert(pkt.end(), midi.begin(), midi.end());
        sendto(data_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&remote_data_), sizeof remote_data_);
    }

private:
    static int bind_at(uint16_t port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static void put32(std::vector<uint8_t>& v, uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
    }

    void receive(int fd) {
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        packets_.push_back({fd == control_ ? 0 : 1, steady_clock::now(), std::vector<uint8_t>(buf, buf + n)});
        if (n >= 16 && buf[0] == 0xFF && buf[1] == 0xFF && buf[2] == 'I' && buf[3] == 'N') {
            std::vector<uint8_t> ok = {0xFF, 0xFF, 'O', 'K', 0, 0, 0, 2, buf[8], buf[9], buf[10], buf[11]};
            put32(ok, ssrc_);
            for (char c : std::string("Test DAW")) ok.push_back(static_cast<uint8_t>(c));
            ok.push_back(0);
            sendto(fd, ok.data(), ok.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            if (fd == data_) remote_data_ = from;
        } else if (n >= 36 && buf[0] == 0xFF && buf[2] == 'C' && buf[3] == 'K' && buf[8] == 0) {
            std::vector<uint8_t> ck(buf, buf + 36);
            ck[4] = uint8_t(ssrc_ >> 24), ck[5] = uint8_t(ssrc_ >> 16), ck[6] = uint8_t(ssrc_ >> 8), ck[7] = uint8_t(ssrc_);
            ck[8] = 1;
            sendto(fd, ck.data(), ck.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    uint16_t port_ = 0;
    int control_ = -1, data_ = -1;
    uint32_t ssrc_ = 0x12345678;
    uint16_t seq_ = 100;
    sockaddr_in remote_data_{};
    std::vector<Packet> packets_;
};

}  // namespace zoduraz::testing
