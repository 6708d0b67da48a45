#pragma once
// DHD core link, back-end half: one WebSocket session per surface to a DHD
// core's control API ("ws://{addr}/api/ws"), each on its own thread
// "dhd-ws-{coreId}". The page's text frames go out through dhd_send; every
// text message of the core and every change of the connection comes back
// as the event "dhd:event" (see event.hpp for the texts). The transport does
// not know the DHD API and never reconnects by itself.
//
// Promises:
// - Every session gets a number, unique in the process and increasing with
//   every dhd_connect; dhd_connect answers with it and every event of the
//   session carries it as `session`, so the page can drop late events of a
//   session it has ended.
// - After dhd_disconnect (or a replacing dhd_connect) has returned, the
//   ended session emits nothing more.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"
#include "base/outcome.hpp"

namespace zoduraz::dhd {

inline constexpr const char* kEventName = "dhd:event";
// The log target of every record of this link.
inline constexpr const char* kLogTarget = "korvane_zoduraz_lib::dhd";

// Limits of one session. The defaults are the production values; tests
// shorten the times and shrink the message limit.
struct Limits {
    // From the start of the TCP connect to the end of the opening handshake,
    // redirects included.
    std::chrono::milliseconds handshake_timeout{10'000};
    // Largest inbound message (after reassembly); a bigger one ends the
    // session with an error.
    std::size_t max_message_bytes = std::size_t{64} << 20;
    // Largest inbound frame; a message may be made of several. A bigger
    // frame ends the session with an error before its payload is read.
    std::size_t max_frame_bytes = std::size_t{16} << 20;
    // HTTP redirects followed during the handshake (same host only).
    unsigned max_redirects = 3;
    // How long any closing handshake may take before the TCP connection is
    // dropped: ours after a stop, the answer to the core's Close, and the
    // close after a protocol error. The peer's answer is not needed.
    std::chrono::milliseconds close_grace{250};
    // Extra trust anchor (PEM file) for wss:// redirects; empty = the
    // system's certificate store only.
    std::string tls_ca_file;
};

// Starts the session of `coreId` to "ws://{addr}/api/ws", replacing and
// stopping an existing session of that id. Answers at once, before any
// connection is made, with the new session's number or the error text. An address that is not host, host:port or
// [IPv6]:port is refused with an error text, and the old session of the id
// (if any) is stopped all the same.
base::Outcome<std::uint64_t> dhd_connect(const AppHandle& app, const std::string& coreId, const std::string& addr,
                                         const Limits& limits = Limits{});

// Removes and stops the session of `coreId`; unknown ids change nothing.
void dhd_disconnect(const std::string& coreId);

// A page that comes back after its document went takes the surface's
// session over as it is, instead of making a new one: when `coreId` has a
// session to `addr` (the same text as its dhd_connect's) that is open or
// still connecting, the answer is {note, open, sent, session}: `open` false
// means "connected" is still to come; `sent` is how many frames the earlier
// page queued on it, so that the new page's message ids follow theirs;
// `note` is what the earlier page noted on it (dhd_note). Nothing changes
// at the core. Otherwise (no session, another address, one that is ending)
// nothing: the page connects anew.
std::optional<nlohmann::json> dhd_take_over(const std::string& coreId, const std::string& addr);

// The page's own short note on session `session` of `coreId` (what it has
// asked of the core on it), handed to a page that takes the session over.
// Dropped when `coreId` has another session or none.
void dhd_note(const std::string& coreId, std::uint64_t session, std::string note);

// Queues one text frame for the session of `coreId`; it is written as soon
// as the handshake is done. Dropped silently without a session.
void dhd_send(const std::string& coreId, std::string text);

// Stops every session and waits up to `wait` for their threads to end
// (their Close frames flushed or given up); later connects are refused.
// The application calls it once before it ends the process.
void dhd_shutdown(std::chrono::milliseconds wait = std::chrono::milliseconds{500});

// Diagnostics and tests: whether `coreId` has a registry entry, and how
// many session threads are still running.
bool dhd_registered(const std::string& coreId);
std::size_t dhd_live_sessions();

}  // namespace zoduraz::dhd
