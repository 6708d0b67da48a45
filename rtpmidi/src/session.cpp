// The session the slot table runs, compiled once for every user of
// session.hpp.

#include "rtpmidi/platform.hpp"
#include "rtpmidi/udp_socket.hpp"
#include "session_impl.hpp"

namespace zoduraz::rtpmidi {

template class AppleMIDISession<UdpSocket, ZodurazRtpSettings, Platform>;

}  // namespace zoduraz::rtpmidi
