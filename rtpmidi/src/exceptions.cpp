#include "rtpmidi/exceptions.hpp"

namespace zoduraz::rtpmidi {

const char* exceptionName(Exception e) noexcept {
    static const char* const names[] = {
        "BufferFullException",          "ParseException",
        "UnexpectedParseException",     "TooManyParticipantsException",
        "NotAcceptingAnyone",           "UnexpectedInviteException",
        "ParticipantNotFoundException", "ListenerTimeOutException",
        "MaxAttemptsException",         "NoResponseFromConnectionRequestException",
        "SendPacketsDropped",           "ReceivedPacketsDropped",
        "UdpBeginPacketFailed",
    };
    auto i = static_cast<unsigned>(e);
    return i < sizeof(names) / sizeof(names[0]) ? names[i] : "Unknown";
}

}  // namespace zoduraz::rtpmidi

#include "rtpmidi/handlers.hpp"

namespace zoduraz::rtpmidi {

const char* refusalCode(Refusal r) noexcept {
    switch (r) {
        case Refusal::NotTheWorkstation:
            return "not-the-workstation";
        case Refusal::SsrcInUse:
            return "ssrc-in-use";
        case Refusal::NoFreeParticipant:
            return "too-many-participants";
    }
    return "unknown";
}

}  // namespace zoduraz::rtpmidi
