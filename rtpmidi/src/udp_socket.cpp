#include "rtpmidi/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "rtpmidi/platform.hpp"

namespace rtpmidi {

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
  ssize_t n = ::recvfrom(fd_, rx_.data(), rx_.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLen);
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
  ssize_t n = ::sendto(fd_, tx_.data(), tx_.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
  return n == static_cast<ssize_t>(tx_.size());
}

}  // namespace rtpmidi
