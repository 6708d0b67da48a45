#pragma once
// Test harness of the DHD link: the fake DHD core (tests/peers/dhd) run as a
// child process, and an AppSink that records the "dhd:event" events.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.hpp"

namespace dhdtest {

using namespace std::chrono_literals;
using nlohmann::json;

// Bounded waits everywhere: long enough for a loaded CI machine, never
// reached when things work.
inline constexpr auto kWait = 10s;

// The fake core: started with its command-line options, reports "PORT <n>"
// and then one JSON object per line, which are kept for the test to wait on.
class FakeCore {
public:
    explicit FakeCore(std::vector<std::string> args);
    // Another peer script that speaks the same stdin/stdout protocol.
    FakeCore(const std::string& script, std::vector<std::string> args);
    ~FakeCore();
    FakeCore(const FakeCore&) = delete;
    FakeCore& operator=(const FakeCore&) = delete;

    int port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

    // One control command (see the core's README).
    void command(const std::string& line);

    // Waits for a reported line that satisfies `pred`; returns it, or null
    // on timeout. Lines already reported count.
    json wait_for(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = kWait);
    json wait_ev(const std::string& ev, std::chrono::milliseconds timeout = kWait);
    // All reported lines so far.
    std::vector<json> lines();
    std::vector<json> lines_of(const std::string& ev);

private:
    void read_loop();

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> lines_;
    bool port_seen_ = false;
    bool eof_ = false;
};

struct Event {
    std::string raw;  // the payload text exactly as emitted
    json body;        // parsed
};

// Records every emitted event; waits are bounded.
class Recorder : public zoduraz::AppSink {
public:
    bool emit(const std::string& event, const json& payload) override;
    void exit(int) override {}

    std::vector<Event> events(const std::string& coreId);
    // Waits until `coreId` has at least `count` events; returns them all.
    std::vector<Event> wait_count(const std::string& coreId, std::size_t count,
                                  std::chrono::milliseconds timeout = kWait);
    // Waits for an event of `type` for `coreId`; returns it or an empty Event.
    Event wait_type(const std::string& coreId, const std::string& type, std::chrono::milliseconds timeout = kWait);

    std::vector<std::string> names();  // event names seen (all "dhd:event")

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Event>> all_;
};

struct Harness {
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    zoduraz::AppHandle app{rec};
};

// Waits until `pred` holds (polling every few ms), bounded by `timeout`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait);

// A moment of quiet in which nothing more may arrive; used only to show
// that something did NOT happen.
inline void settle() { std::this_thread::sleep_for(300ms); }

}  // namespace dhdtest
