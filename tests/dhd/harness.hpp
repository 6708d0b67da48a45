#pragma once
// Test harness of the DHD link: the fake DHD core (tests/peers/dhd) run as a
// child process, and a handle whose recorder keeps the "dhd:event" events.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/node_peer.hpp"

namespace dhdtest {

using namespace std::chrono_literals;
using nlohmann::json;
using zoduraz::testing::Event;
using zoduraz::testing::eventually;
using zoduraz::testing::kWait;
using zoduraz::testing::settle;
using Harness = zoduraz::testing::RecordingApp;

// The fake core, started with its command-line options.
class FakeCore : public zoduraz::testing::NodePeer {
public:
    explicit FakeCore(std::vector<std::string> args)
        : NodePeer(std::string(DHD_PEER_DIR) + "/core.js", std::move(args)) {}
};

}  // namespace dhdtest
