#pragma once
// Replay of a received recovery journal (RFC 6295) after a loss: every state
// it codes is delivered again through the session's handlers. Every read is
// bounds-checked; a malformed journal stops where it stops fitting.

#include <cstddef>
#include <cstdint>

#include "rtpmidi/handlers.hpp"

namespace zoduraz::rtpmidi {

void replayJournal(const uint8_t* journal, size_t length, ReceiverState& rs, const Handlers& h);
void recoverSystemJournal(ReceiverState& rs, const uint8_t* chapters, size_t length, uint8_t flags, const Handlers& h);
void recoverChannelJournal(ReceiverState& rs, const uint8_t* chapters, size_t length, uint8_t channel, uint8_t toc,
                           const Handlers& h);

}  // namespace zoduraz::rtpmidi
