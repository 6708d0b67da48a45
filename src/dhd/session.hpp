#pragma once
// One surface's WebSocket session, run by its own thread. Internal to the
// module: the registry (dhd.cpp) creates, feeds and stops sessions.

#include <cstdint>
#include <memory>
#include <string>

#include "base/app_handle.hpp"
#include "dhd/address.hpp"
#include "dhd/dhd.hpp"

namespace zoduraz::dhd {

class Session {
public:
    static std::shared_ptr<Session> create(AppHandle app, std::string coreId, Endpoint endpoint, Limits limits,
                                           std::uint64_t number);
    virtual ~Session() = default;

    // Command thread: queue a frame (dropped once the session has ended).
    virtual void push(std::string text) = 0;
    // Command thread: end quietly. Once this returns the session emits no
    // further event.
    virtual void request_stop() = 0;
    // The session thread's body: returns when the session has ended.
    virtual void run() = 0;

    virtual std::uint64_t number() const = 0;
};

// Removes the registry entry of `coreId` only when it is this very session.
void dhd_unregister(const std::string& coreId, const Session* session);

}  // namespace zoduraz::dhd
