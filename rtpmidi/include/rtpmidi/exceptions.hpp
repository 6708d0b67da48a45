#pragma once
// Failures of a session, reported with the SSRC concerned to the session's
// exception handler (never thrown across the library's boundary).

#include <cstdint>

namespace zoduraz::rtpmidi {

enum class Exception : uint8_t {
    BufferFullException = 0,
    ParseException = 1,
    UnexpectedParseException = 2,
    TooManyParticipantsException = 3,
    NotAcceptingAnyone = 4,
    UnexpectedInviteException = 5,
    ParticipantNotFoundException = 6,
    ListenerTimeOutException = 7,
    MaxAttemptsException = 8,
    NoResponseFromConnectionRequestException = 9,
    SendPacketsDropped = 10,
    ReceivedPacketsDropped = 11,
    UdpBeginPacketFailed = 12,
};

// The name of the value ("Unknown" for any value beyond the table).
const char* exceptionName(Exception e) noexcept;

}  // namespace zoduraz::rtpmidi
