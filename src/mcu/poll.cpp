#include "mcu/poll.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "mcu/mcu.hpp"
#include "rtpmidi/slots.h"

namespace zoduraz::mcu {
namespace {

const char* connect_code(int result) {
    switch (result) {
        case RTP_CONNECT_TABLE_FULL:
            return "table-full";
        case RTP_CONNECT_NO_PORT:
            return "no-port";
        case RTP_CONNECT_BAD_PARAMS:
            return "bad-params";
        default:
            return "connect-failed";
    }
}

}  // namespace

SessionLayer rtp_session_layer() {
    return SessionLayer{&rtpConnect, &rtpDisconnect, &rtpSend, &rtpShutdownAll, &rtpPoll, &rtpSessionCount, &rtpHold};
}

bool run_batch(std::deque<McuCommand>& batch, const SessionLayer& layer, const ErrorReporter& report) {
    while (!batch.empty()) {
        McuCommand cmd = std::move(batch.front());
        batch.pop_front();
        if (auto* c = std::get_if<Connect>(&cmd)) {
            if (base::has_nul(c->coreId) || base::has_nul(c->host) || base::has_nul(c->name)) {
                report(c->coreId, "bad-params");
                continue;
            }
            int r = layer.connect(c->coreId.c_str(), c->host.c_str(), c->port, c->name.c_str());
            if (r != RTP_CONNECT_OK) report(c->coreId, connect_code(r));
        } else if (auto* d = std::get_if<Disconnect>(&cmd)) {
            if (!base::has_nul(d->coreId)) layer.disconnect(d->coreId.c_str());
        } else if (auto* s = std::get_if<Send>(&cmd)) {
            if (!base::has_nul(s->coreId)) layer.send(s->coreId.c_str(), s->bytes.data(), s->bytes.size());
        } else if (auto* q = std::get_if<Shutdown>(&cmd)) {
            int ended = layer.shutdown_all();
            log::get(kLogTarget)->info("mcu: {} session(s) ended, BY sent to every connected peer", ended);
            if (q->reply) q->reply->set_value();
            batch.clear();
            return false;
        }
    }
    return true;
}

void PageHolds::emitted(const char* coreId) {
    if (std::find(emitted_.begin(), emitted_.end(), coreId) == emitted_.end()) emitted_.emplace_back(coreId);
}

void PageHolds::balance(const SessionLayer& layer) {
    std::erase_if(held_, [&](const std::string& id) {
        if (over_(id)) return false;
        layer.hold(id.c_str(), 0);
        return true;
    });
    for (const auto& id : emitted_) {
        if (!over_(id)) continue;
        // Also for one already held: a session made anew for the surface
        // starts out reading.
        layer.hold(id.c_str(), 1);
        if (std::find(held_.begin(), held_.end(), id) == held_.end()) held_.push_back(id);
    }
    emitted_.clear();
}

void run_poll_loop(CommandQueue& queue, const SessionLayer& layer, const ErrorReporter& report, PageHolds* holds) {
    for (;;) {
        auto batch = queue.take_all();
        if (!run_batch(batch, layer, report)) return;
        if (layer.sessions() == 0) {
            queue.wait_while_empty();
            continue;
        }
        const int active = layer.poll();
        if (holds) holds->balance(layer);
        if (active != 0) continue;
        // Idle: one wake-up per millisecond, but a queued command ends the
        // wait at once so that a fader move leaves without the idle delay.
        queue.wait_while_empty(std::chrono::milliseconds(1));
    }
}

}  // namespace zoduraz::mcu
