#pragma once
// A non-blocking IPv4 UDP socket bound to 0.0.0.0:port, holding the last
// received datagram and the datagram to send.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zoduraz::rtpmidi {

class UdpSocket {
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Closes any previous socket; creates, configures and binds. False when
    // socket() or bind() fails (the socket is then closed).
    bool open(uint16_t port);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int handle() const { return fd_; }
    uint16_t boundPort() const { return port_; }

    // One recvfrom of at most 16384 bytes; 0 when nothing is waiting or on error.
    size_t receive();
    const uint8_t* data() const { return rx_.data(); }
    size_t size() const { return rxLength_; }
    uint32_t sourceAddress() const { return srcAddr_; }  // network order
    uint16_t sourcePort() const { return srcPort_; }     // host order

    // The datagram to send next and where to.
    std::vector<uint8_t>& sendBuffer() { return tx_; }
    void setDestination(uint32_t addressNetworkOrder, uint16_t port) {
        dstAddr_ = addressNetworkOrder;
        dstPort_ = port;
    }
    // Sends the send buffer; false if closed, empty or sendto failed.
    bool send();

    // Several datagrams at once, in order, with one system call: buffer i goes
    // to destination i. Answers how many were sent.
    static constexpr size_t kBatchMax = 8;
    struct Destination {
        uint32_t address;  // network order
        uint16_t port;
    };
    size_t sendBatch(const std::vector<uint8_t>* buffers, const Destination* to, size_t count);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<uint8_t> rx_;
    size_t rxLength_ = 0;
    uint32_t srcAddr_ = 0;
    uint16_t srcPort_ = 0;
    std::vector<uint8_t> tx_;
    uint32_t dstAddr_ = 0;
    uint16_t dstPort_ = 0;
};

}  // namespace zoduraz::rtpmidi
