#include "rtpmidi/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "rtpmidi/platform.hpp"

namespace zoduraz::rtpmidi {

UdpSocket::UdpSocket() : rx_(ZodurazRtpSettings::kDatagramMax) {}

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::open(uint16_t port) {
    close();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Linux binds exclusively unless SO_REUSEADDR is set, and an unconnected
    // UDP socket never reports ICMP port-unreachable as a receive error.
    int rcvbuf = ZodurazRtpSettings::kSocketReceiveBuffer;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    port_ = port;
    return true;
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    rxLength_ = 0;
}

size_t UdpSocket::receive() {
    if (fd_ < 0) return 0;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, rx_.data(), rx_.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) {
        rxLength_ = 0;
        return 0;
    }
    rxLength_ = static_cast<size_t>(n);
    srcAddr_ = from.sin_addr.s_addr;
    srcPort_ = ntohs(from.sin_port);
    return rxLength_;
}

bool UdpSocket::send() {
    if (fd_ < 0 || tx_.empty()) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dstAddr_;
    to.sin_port = htons(dstPort_);
    ssize_t n = ::sendto(fd_, tx_.data(), tx_.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(tx_.size());
}

size_t UdpSocket::sendBatch(const std::vector<uint8_t>* buffers, const Destination* to, size_t count) {
    if (fd_ < 0) return 0;
    size_t sent = 0, done = 0;
    while (done < count) {
        const size_t first = done;
        const size_t n = std::min(count - first, kBatchMax);
        sockaddr_in addr[kBatchMax];
        iovec iov[kBatchMax];
        mmsghdr msgs[kBatchMax];
        for (size_t i = 0; i < n; ++i) {
            const std::vector<uint8_t>& b = buffers[first + i];
            addr[i] = sockaddr_in{};
            addr[i].sin_family = AF_INET;
            addr[i].sin_addr.s_addr = to[first + i].address;
            addr[i].sin_port = htons(to[first + i].port);
            iov[i].iov_base = const_cast<uint8_t*>(b.data());
            iov[i].iov_len = b.size();
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &addr[i];
            msgs[i].msg_hdr.msg_namelen = sizeof addr[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int r = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
        if (r <= 0) {
            // The first datagram failed: skip it as a lone sendto would have, and
            // go on with the rest.
            ++done;
            continue;
        }
        done += static_cast<size_t>(r);
        sent += static_cast<size_t>(r);
    }
    return sent;
}

}  // namespace zoduraz::rtpmidi
