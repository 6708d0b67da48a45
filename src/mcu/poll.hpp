#pragma once
// The poll thread's work: running one batch of queued commands against the
// session layer. The layer is a table of the entry points so that the batch
// rules can be checked on their own; production uses the rtpmidi library.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "mcu/command_queue.hpp"

namespace zoduraz::mcu {

struct SessionLayer {
    int (*connect)(const char* slot, const char* host, int port, const char* name);
    void (*disconnect)(const char* slot);
    void (*send)(const char* slot, const uint8_t* bytes, std::size_t length);
    int (*shutdown_all)();
    int (*poll)();
    int (*sessions)();  // how many sessions exist
};

// The rtpmidi library's entry points.
SessionLayer rtp_session_layer();

// Reports a failure of the poll thread itself (surface id, code).
using ErrorReporter = std::function<void(const std::string& coreId, const std::string& code)>;

// Runs the batch in order. A Shutdown ends every session, replies, drops the
// rest of the batch and answers false; otherwise true.
bool run_batch(std::deque<McuCommand>& batch, const SessionLayer& layer, const ErrorReporter& report);

// The poll thread's loop, until a Shutdown: take the queue, run it, poll the
// sessions once. While at least one session exists an idle pass waits at
// most 1 ms for a command; while none exists there is nothing to poll, and
// the thread sleeps until a command arrives.
void run_poll_loop(CommandQueue& queue, const SessionLayer& layer, const ErrorReporter& report);

}  // namespace zoduraz::mcu
