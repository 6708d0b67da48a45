// A workstation that sends MIDI faster than the page takes it, against the
// poll thread and the real session layer on loopback: the page's stream
// holds at most its bound of the surface's events, whatever the page does,
// and a page that takes its batches again follows the workstation. The
// module is process-wide, so this file is one test program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "applemidi_peer.hpp"
#include "app/page_stream.hpp"
#include "mcu/mcu.hpp"
#include "support/log_capture.hpp"
#include "support/slack.hpp"
#include "support/test_page.hpp"

using namespace std::chrono;
using nlohmann::json;
using zoduraz::testing::wait_bound;

namespace {

constexpr int kFlood = 100000;
constexpr int kPerSecond = 40000;
// The page may hold at most 256 of a surface's events before the session
// holds its MIDI back (the figure the module promises, written here and not
// read from it), and one poll pass, which reads at most 256 datagrams a
// port, may go past it before the hold.
constexpr std::size_t kHeldBound = 256 + 2 * 256;

// The page: every event goes into a real page stream; `held` counts what was
// pushed and is not yet run by the page.
class PageSink : public zoduraz::AppSink {
public:
    bool emit(const std::string& event, const json& payload) override { return emit_keyed(event, payload, {}); }
    bool emit_keyed(const std::string& event, const json& payload, const zoduraz::EmitKey& key) override {
        page.push_event(event, payload, key);
        ++held;
        ++pushed;
        return true;
    }
    zoduraz::Backlog backlog(const std::string& stream) const override { return page.backlog(stream); }
    void exit(int) override {}

    zoduraz::app::PageStream page;
    std::atomic<long> held{0};
    std::atomic<long> pushed{0};  // every event pushed so far
    std::mutex seen_mutex;
    std::string last_midi;  // of the batches the page ran
};

// A page that takes its batches and runs each at 50 µs an event (slower than
// the workstation sends), or one that stalls on the first batch it takes.
enum class PageState { Taking, Stalled };

struct Case {
    const char* name;
    PageState state;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class McuFlood : public ::testing::TestWithParam<Case> {};

TEST_P(McuFlood, ThePageHoldsAtMostTheBoundAndAStalledPageGetsNoSecondBatch) {
    static auto sink = std::make_shared<PageSink>();
    static bool started = false;
    if (!started) {
        const uint16_t base = zoduraz::rtpmidi::test::freeSessionWindow();
        ASSERT_NE(base, 0) << "no free window of session ports";
        ::setenv(zoduraz::mcu::kPortBaseEnv, std::to_string(base).c_str(), 1);
        zoduraz::mcu::mcu_init(zoduraz::AppHandle(sink));
    }
    started = true;
    const Case c = GetParam();
    const std::string id = std::string("mcu-") + c.name;

    std::atomic<bool> stop{false};
    std::atomic<int> second_batches{0};
    std::thread page([&] {
        zoduraz::testing::TestPage runner(sink->page);
        bool stalled = false;
        while (!stop) {
            if (stalled) {
                if (!runner.take().empty()) ++second_batches;
                std::this_thread::sleep_for(1ms);
                continue;
            }
            auto batch = runner.take();
            if (batch.empty()) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (c.state == PageState::Stalled) {
                stalled = true;
                continue;
            }
            std::this_thread::sleep_for(microseconds(50) * batch.size());
            for (auto& item : batch) {
                auto e = json::parse(item.payload.get<std::string>());
                if (e.value("type", "") == "midi" && e["coreId"] == id) {
                    std::lock_guard lock(sink->seen_mutex);
                    sink->last_midi = e["bytes"].dump();
                }
            }
            sink->held -= static_cast<long>(batch.size());
            runner.run();
        }
    });
    // Ends the page however the test ends, a failed assertion included.
    struct EndPage {
        std::atomic<bool>& stop;
        std::thread& page;
        ~EndPage() {
            stop = true;
            if (page.joinable()) page.join();
        }
    } end_page{stop, page};

    zoduraz::testing::LogCapture log(zoduraz::mcu::kLogTarget);
    const long pushed_before = sink->pushed;
    zoduraz::testing::AppleMidiPeer peer;
    ASSERT_NE(peer.port(), 0) << "no UDP port pair";
    ASSERT_FALSE(zoduraz::mcu::mcu_connect(id, "127.0.0.1:" + std::to_string(peer.port()), "Flood Test"));
    // The session's first events reached the page: a page that takes its
    // batches may have run them already, so what was pushed is counted.
    ASSERT_TRUE(peer.serve(wait_bound(10s), [&] { return sink->pushed > pushed_before; }));
    peer.serve(milliseconds(200), [] { return false; });  // the greeting's answer, the first clock sync

    long most = 0;
    auto start = steady_clock::now();
    for (int i = 0; i < kFlood; ++i) {
        if (i % 40 == 0) {
            std::this_thread::sleep_until(start + microseconds(1000000LL * i / kPerSecond));
            most = std::max(most, sink->held.load());
        }
        peer.send_midi({0xE0, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x3F)});
    }
    for (auto end = steady_clock::now() + 1s; steady_clock::now() < end;) {
        most = std::max(most, sink->held.load());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_LE(most, static_cast<long>(kHeldBound)) << "events held for the page";
    EXPECT_LE(sink->page.backlog("mcu:" + id).bytes, zoduraz::base::kStreamBoundBytes);
    EXPECT_EQ(second_batches, 0) << "a stalled page was handed a further batch";

    if (c.state == PageState::Taking) {
        // The workstation's last word reaches the page.
        auto last = [&] {
            std::lock_guard lock(sink->seen_mutex);
            return sink->last_midi;
        };
        EXPECT_TRUE(peer.serve(wait_bound(10s), [&] {
            peer.send_midi({0xE0, 0x7F, 0x7F});
            std::this_thread::sleep_for(20ms);
            return last() == "[224,127,127]";
        }));
    }
    stop = true;
    page.join();
    zoduraz::mcu::mcu_disconnect(id);

    // What the session dropped while held is logged once for the flood,
    // with the total, not at each of its many releases: a second after the
    // last drops, or with the session.
    auto dropLines = [&] {
        std::vector<std::string> lines;
        std::istringstream in(log.text());
        for (std::string line; std::getline(in, line);)
            if (line.find("rtpmidi: " + id + ": ") != std::string::npos &&
                line.find(" MIDI packets dropped while held") != std::string::npos)
                lines.push_back(line);
        return lines;
    };
    for (auto end = steady_clock::now() + wait_bound(3s); dropLines().empty() && steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    const auto lines = dropLines();
    EXPECT_EQ(lines.size(), 1u) << log.text();
}

// The poll thread ends before the process tears down the page it emits
// into.
class PollThreadEnd : public ::testing::Environment {
public:
    void TearDown() override { zoduraz::mcu::mcu_shutdown(); }
};
const auto* const kPollThreadEnd = ::testing::AddGlobalTestEnvironment(new PollThreadEnd);

// The stalled page comes last: nothing takes a batch after it.
INSTANTIATE_TEST_SUITE_P(PageStates, McuFlood,
                         ::testing::Values(Case{"taking", PageState::Taking}, Case{"stalled", PageState::Stalled}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
