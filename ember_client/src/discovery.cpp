#include "ember_client/discovery.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "ember_client/glow.hpp"
#include "ember_client/log.hpp"

namespace zoduraz::ember_client {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::string pathText(const EmberOid& oid) {
    std::string s;
    for (std::int32_t v : oid) s += "/" + std::to_string(v);
    return s;
}

void keepAlive(DiscoveryLink& link) {
    if (link.keepAlive) link.keepAlive();
}

}  // namespace

void requestQuickAck(SocketHandle s) {
    int one = 1;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void resetReader(CapturingDomReader& reader) {
    try {
        reader.clear();
        reader.reset();
    } catch (...) {}
}

bool requestAndAwait(DiscoveryLink& link, const Bytes& frame) {
    CapturingDomReader& reader = link.context.reader;
    resetReader(reader);
    try {
        sendAll(link.context.socket.get(), frame);
    } catch (...) {
        return false;
    }
    const auto start = Clock::now();
    while (reader.empty() && !link.stopFlag.load()) {
        requestQuickAck(link.context.socket.get());
        if (receiveAndDecode(link.context, static_cast<int>(link.slice.count()))) break;
        if (elapsedMs(start) > link.responseTimeout.count()) break;
        keepAlive(link);
    }
    return !reader.empty();
}

bool absorbQueuedReplies(DiscoveryLink& link, DiscoveryResult& state, std::set<EmberOid>& pending,
                         std::set<EmberOid>& visited, std::vector<EmberOid>& nextLevel) {
    CapturingDomReader& reader = link.context.reader;
    bool absorbed = false;
    while (const dom::Node* root = reader.front()) {
        absorbed = true;
        try {
            absorbDiscoveryReply(*root, state.params, state.nodeNames, pending, visited, nextLevel);
        } catch (...) {
            logWith(kLogWarn, [] { return std::string("EmberPlus: skipping node (decode error)"); });
        }
        reader.popFront();
    }
    return absorbed;
}

bool listenForLateReplies(DiscoveryLink& link, DiscoveryResult& state, std::set<EmberOid>& visited,
                          std::vector<EmberOid>& nextLevel) {
    // Only a message that brings an element not seen before counts as part
    // of a reply: updates of known parameters do not keep discovery going.
    std::set<EmberOid> none;
    std::set<EmberOid> knownParams;
    for (const EmberParamInfo& p : state.params) knownParams.insert(p.oid);
    std::size_t params = state.params.size();
    std::size_t names = state.nodeNames.size();
    std::size_t nodes = visited.size();
    const auto start = Clock::now();
    auto lastReply = start;
    while (!link.stopFlag.load()) {
        if (absorbQueuedReplies(link, state, none, visited, nextLevel)) {
            bool news = state.nodeNames.size() > names || visited.size() > nodes;
            for (; params < state.params.size(); ++params) {
                if (knownParams.insert(state.params[params].oid).second) news = true;
            }
            names = state.nodeNames.size();
            nodes = visited.size();
            if (news) lastReply = Clock::now();
        }
        const std::int64_t quietFor = elapsedMs(lastReply);
        if (quietFor >= link.quiet.count() || elapsedMs(start) > link.responseTimeout.count()) break;
        requestQuickAck(link.context.socket.get());
        const int wait = static_cast<int>(std::max<std::int64_t>(1, link.quiet.count() - quietFor));
        bool received = receiveAndDecode(link.context, std::min(wait, static_cast<int>(link.slice.count())));
        if (received && link.context.reader.empty()) return false;
        keepAlive(link);
    }
    return true;
}

BatchResult sendDirectoryBatch(DiscoveryLink& link, const std::vector<EmberOid>& paths, DiscoveryResult& state,
                               std::set<EmberOid>& visited, std::vector<EmberOid>& nextLevel) {
    BatchResult result;
    std::set<EmberOid> pending;
    for (const EmberOid& path : paths) {
        Bytes frame;
        try {
            frame = buildNodeCommand(path, glow::command::kGetDirectory);
        } catch (...) {
            logWith(kLogWarn, [] { return std::string("EmberPlus: skipping node (encode error)"); });
            continue;
        }
        try {
            sendAll(link.context.socket.get(), frame);
        } catch (const Exception&) {
            result.ok = false;
            return result;
        } catch (...) {
            logWith(kLogWarn, [] { return std::string("EmberPlus: skipping node (encode error)"); });
            continue;
        }
        ++state.requests;
        pending.insert(path);
    }
    const auto lastSend = Clock::now();
    while (!pending.empty() && !link.stopFlag.load()) {
        requestQuickAck(link.context.socket.get());
        bool received = receiveAndDecode(link.context, static_cast<int>(link.slice.count()));
        bool absorbed = absorbQueuedReplies(link, state, pending, visited, nextLevel);
        if (!absorbed && received) {
            result.ok = false;
            return result;
        }
        if (elapsedMs(lastSend) > link.responseTimeout.count()) break;
        keepAlive(link);
    }
    result.unanswered.assign(pending.begin(), pending.end());
    return result;
}

DiscoveryResult discoverTree(DiscoveryLink& link) {
    DiscoveryResult r;
    const std::string& host = link.host;
    logWith(kLogInfo, [&] { return "EmberPlus: sending GetDirectory@root to " + host; });
    if (!requestAndAwait(link, buildRootGetDirectory())) {
        logWith(kLogWarn, [&] {
            return "EmberPlus: no response to root GetDirectory from " + host + " (timeout or connection closed)";
        });
        r.outcome = DiscoveryOutcome::NoReply;
        return r;
    }
    logWith(kLogInfo, [] { return std::string("EmberPlus: root GetDirectory response received"); });

    // The reply may come as several messages: every one decoded by now
    // belongs to it, and those still on their way are taken in with the
    // replies of the levels.
    std::vector<EmberOid> level;
    std::set<EmberOid> visited;
    {
        CapturingDomReader& reader = link.context.reader;
        logWith(kLogDebug, [] { return std::string("EmberPlus: --- root response tree dump ---"); });
        while (const dom::Node* root = reader.front()) {
            try {
                dumpElementTree(*root, "", 0);
            } catch (...) {}
            std::vector<EmberOid> nodes;
            try {
                collectParameters(*root, r.params, 0, {});
                collectNodes(*root, nodes, &r.nodeNames, 0, {});
            } catch (...) {}
            for (EmberOid& p : nodes) {
                if (visited.insert(p).second) level.push_back(std::move(p));
            }
            reader.popFront();
        }
        logWith(kLogDebug, [] { return std::string("EmberPlus: --- end dump ---"); });
    }
    logWith(kLogInfo, [&] {
        return "EmberPlus: root has " + std::to_string(level.size()) + " nodes, " + std::to_string(r.params.size()) +
               " params";
    });

    bool failed = false;
    bool listenedOut = false;
    const DiscoveryLimits& lim = link.limits;
    const std::size_t batch = static_cast<std::size_t>(lim.batchSize > 0 ? lim.batchSize : 1);
    for (int lv = 0; lv < lim.maxLevels && !link.stopFlag.load(); ++lv) {
        std::vector<EmberOid> nextLevel;
        std::vector<EmberOid> timedOut;
        int levelRequests = 0;
        int levelTimeouts = 0;
        bool budgetSpent = false;
        bool levelsEnd = false;

        // First pass.
        for (std::size_t i = 0; i < level.size(); i += batch) {
            if (link.stopFlag.load()) break;
            if (r.requests >= lim.requestBudget) {
                logWith(kLogWarn, [&] {
                    return "EmberPlus: GetDirectory budget (" + std::to_string(lim.requestBudget) +
                           ") exhausted — stopping discovery";
                });
                budgetSpent = true;
                break;
            }
            std::vector<EmberOid> paths(level.begin() + static_cast<std::ptrdiff_t>(i),
                                        level.begin() + static_cast<std::ptrdiff_t>(std::min(level.size(), i + batch)));
            BatchResult b = sendDirectoryBatch(link, paths, r, visited, nextLevel);
            if (!b.ok) {
                logWith(kLogWarn, [] { return std::string("EmberPlus: socket died during discovery"); });
                failed = true;
                levelsEnd = true;
                break;
            }
            timedOut.insert(timedOut.end(), b.unanswered.begin(), b.unanswered.end());
            levelRequests += static_cast<int>(paths.size());
            levelTimeouts += static_cast<int>(b.unanswered.size());
        }
        if (levelsEnd) break;

        // Retry pass.
        for (std::size_t i = 0; i < timedOut.size(); i += batch) {
            if (link.stopFlag.load()) break;
            if (r.requests >= lim.requestBudget) {
                r.depth = lv + 1;
                levelsEnd = true;
                break;
            }
            std::vector<EmberOid> paths(
                timedOut.begin() + static_cast<std::ptrdiff_t>(i),
                timedOut.begin() + static_cast<std::ptrdiff_t>(std::min(timedOut.size(), i + batch)));
            BatchResult b = sendDirectoryBatch(link, paths, r, visited, nextLevel);
            if (!b.ok) {
                logWith(kLogWarn, [] { return std::string("EmberPlus: socket died during retry"); });
                failed = true;
                levelsEnd = true;
                break;
            }
            for (const EmberOid& p : b.unanswered) {
                logWith(kLogWarn, [&] {
                    return "EmberPlus: GetDirectory@" + pathText(p) +
                           " timed out twice — skipping node and its subtree";
                });
            }
            int answered = static_cast<int>(paths.size() - b.unanswered.size());
            r.retriesAnswered += answered;
            levelTimeouts -= answered;
            r.lost += static_cast<int>(b.unanswered.size());
        }
        if (levelsEnd) break;

        r.depth = lv + 1;
        if (budgetSpent) break;
        if (levelRequests > 0 && levelTimeouts == levelRequests) {
            logWith(kLogWarn, [&] {
                return "EmberPlus: entire level of " + std::to_string(levelRequests) +
                       " requests timed out — session dead";
            });
            failed = true;
            break;
        }
        if (nextLevel.empty()) {
            // The rest of a reply sent as several messages may still be on
            // its way; what it names is asked for at the next level.
            listenedOut = true;
            if (!listenForLateReplies(link, r, visited, nextLevel)) {
                logWith(kLogWarn, [] { return std::string("EmberPlus: socket died during discovery"); });
                failed = true;
                break;
            }
            if (nextLevel.empty()) break;
        }
        listenedOut = false;
        level = std::move(nextLevel);
    }
    if (!failed && !listenedOut && !link.stopFlag.load()) {
        // Ended by a limit: the values still on their way count all the same.
        std::vector<EmberOid> unasked;
        if (!listenForLateReplies(link, r, visited, unasked)) {
            logWith(kLogWarn, [] { return std::string("EmberPlus: socket died during discovery"); });
            failed = true;
        }
    }

    try {
        r.identity = readDeviceIdentity(r.params, r.nodeNames);
    } catch (...) {
        r.identity = DeviceIdentity{};
    }
    logWith(kLogInfo, [&] { return "EmberPlus: device is " + describeDeviceIdentity(*r.identity); });
    logWith(kLogInfo, [&] {
        return "EmberPlus: discovery done -- " + std::to_string(r.params.size()) + " total params, " +
               std::to_string(r.requests) + " GetDirectory requests, depth " + std::to_string(r.depth) + "/" +
               std::to_string(lim.maxLevels) + ", " + std::to_string(r.retriesAnswered) + " recovered on retry, " +
               std::to_string(r.lost) + " lost (subtree skipped)";
    });
    r.outcome = failed ? DiscoveryOutcome::Failed : DiscoveryOutcome::Done;
    return r;
}

}  // namespace zoduraz::ember_client
