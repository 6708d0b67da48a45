// A page that stops taking its events for a long while (a busy machine, a
// page in a long script) against a healthy workstation that answers every
// clock sync, through the poll thread and the real session layer on
// loopback: the surface's session holds the workstation's MIDI back while
// the page is over its bound, but it stays connected however long the stall
// lasts, and once the page takes its events again it is current within a
// second, with every message the workstation sent meanwhile, in order. The
// sessions' timers run on the library's fake clock, so minutes of stall
// take seconds. The module is process-wide, so this file is one test
// program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "applemidi_peer.hpp"
#include "app/page_stream.hpp"
#include "mcu/mcu.hpp"
#include "rtpmidi/testing.hpp"
#include "support/test_page.hpp"

using namespace std::chrono;
using nlohmann::json;

namespace {

const std::vector<uint8_t> kGreeting = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x01, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0xF7};

// The page: a real page stream, and a thread that runs each batch it takes
// at once, or, while stalled, holds the batch it took without running it.
class Page : public zoduraz::AppSink {
public:
    Page() : thread_([this] { loop(); }) {}
    ~Page() override {
        stop_ = true;
        thread_.join();
    }
    bool emit(const std::string& event, const json& payload) override { return emit_keyed(event, payload, {}); }
    bool emit_keyed(const std::string& event, const json& payload, const zoduraz::EmitKey& key) override {
        stream.push_event(event, payload, key);
        return true;
    }
    zoduraz::Backlog backlog(const std::string& s) const override { return stream.backlog(s); }
    void exit(int) override {}

    void stall(bool on) { stalled_ = on; }

    // What the page has run of one surface: the types of its events in
    // order, and the 14-bit values of its pitch bends on channel 1.
    struct Seen {
        std::vector<std::string> types;
        std::vector<int> bends;
    };
    Seen seen(const std::string& coreId) {
        std::lock_guard lock(mutex_);
        Seen out;
        for (const auto& e : events_) {
            if (e["coreId"] != coreId) continue;
            out.types.push_back(e["type"]);
            if (e["type"] == "midi" && e["bytes"].size() == 3 && e["bytes"][0] == 0xE0)
                out.bends.push_back(e["bytes"][1].get<int>() | (e["bytes"][2].get<int>() << 7));
        }
        return out;
    }

    zoduraz::app::PageStream stream;

private:
    void loop() {
        while (!stop_) {
            auto batch = runner_.take();
            if (batch.empty()) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            while (stalled_ && !stop_) std::this_thread::sleep_for(1ms);
            {
                std::lock_guard lock(mutex_);
                for (auto& item : batch) events_.push_back(json::parse(item.payload.get<std::string>()));
            }
            runner_.run();
        }
    }

    std::atomic<bool> stop_{false}, stalled_{false};
    std::mutex mutex_;
    std::vector<json> events_;
    zoduraz::testing::TestPage runner_{stream};  // the page thread's
    std::thread thread_;
};

std::vector<uint8_t> bend(int value) {
    return {0xE0, static_cast<uint8_t>(value & 0x7F), static_cast<uint8_t>((value >> 7) & 0x7F)};
}

struct Case {
    const char* name;
    int stallSeconds;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class McuHold : public ::testing::TestWithParam<Case> {};

TEST_P(McuHold, AStalledPageKeepsItsSessionAndIsCurrentAgainOnceItTakesItsEvents) {
    static auto page = [] {
        zoduraz::rtpmidi::testing::useFakeClock(true);
        const uint16_t base = zoduraz::rtpmidi::test::freeSessionWindow();
        EXPECT_NE(base, 0) << "no free window of session ports";
        ::setenv(zoduraz::mcu::kPortBaseEnv, std::to_string(base).c_str(), 1);
        auto p = std::make_shared<Page>();
        zoduraz::mcu::mcu_init(zoduraz::AppHandle(p));
        return p;
    }();
    const Case c = GetParam();
    const std::string id = std::string("hold-") + c.name;

    zoduraz::testing::AppleMidiPeer peer;
    ASSERT_NE(peer.port(), 0) << "no UDP port pair";
    ASSERT_FALSE(zoduraz::mcu::mcu_connect(id, "127.0.0.1:" + std::to_string(peer.port()), "Hold Test"));
    ASSERT_TRUE(peer.serve(seconds(10), [&] { return page->seen(id).types.size() > 0; }));
    ASSERT_EQ(page->seen(id).types, std::vector<std::string>{"connected"});

    // The page stalls on its next batch, and the workstation sends more than
    // the page may hold, then a message a second all the while: the session
    // holds them back.
    page->stall(true);
    int sent = 0;
    for (; sent < 1000; ++sent) {
        peer.send_midi(bend(sent));
        if (sent % 100 == 99) peer.serve(milliseconds(5), [] { return false; });
    }
    peer.serve(milliseconds(200), [] { return false; });
    const std::size_t heldBack = page->stream.backlog("mcu:" + id).count;
    ASSERT_GT(heldBack, 256u) << "the page was not over its bound";
    ASSERT_LT(heldBack, 1000u) << "the session did not hold the workstation back";
    for (int s = 0; s < c.stallSeconds; ++s) {
        zoduraz::rtpmidi::testing::advanceMs(1000);
        peer.send_midi(bend(sent++));
        // Clock sync is answered as it comes.
        peer.serve(milliseconds(15), [] { return false; });
    }
    EXPECT_EQ(page->stream.backlog("mcu:" + id).count, heldBack) << "the page was handed more while it stalled";

    page->stall(false);
    const auto resumed = steady_clock::now();
    peer.send_midi(bend(sent++));
    EXPECT_TRUE(peer.serve(seconds(2), [&] { return page->seen(id).bends.size() == static_cast<std::size_t>(sent); }))
        << "the page is not current a second after it resumed";
    const auto took = duration_cast<milliseconds>(steady_clock::now() - resumed);
    EXPECT_LT(took, milliseconds(1500));

    const auto seen = page->seen(id);
    std::vector<int> expected(sent);
    for (int i = 0; i < sent; ++i) expected[i] = i;
    EXPECT_EQ(seen.bends, expected) << "every message of the stall, in order";
    std::vector<std::string> lifecycle;
    for (const auto& t : seen.types)
        if (t != "midi") lifecycle.push_back(t);
    EXPECT_EQ(lifecycle, std::vector<std::string>{"connected"}) << "the session was dropped or reset";
    EXPECT_EQ(peer.count("IN"), 2) << "the workstation was invited again";
    EXPECT_EQ(peer.count("BY"), 0);
    int greetings = 0;
    for (const auto& p : peer.packets())
        if (p.fd_index == 1 && p.bytes[0] != 0xFF &&
            std::search(p.bytes.begin(), p.bytes.end(), kGreeting.begin(), kGreeting.end()) != p.bytes.end())
            ++greetings;
    EXPECT_EQ(greetings, 1) << "the surface was greeted again, as after a reset";
    EXPECT_GE(peer.count("CK"), c.stallSeconds / 10) << "the session kept its clock sync";

    zoduraz::mcu::mcu_disconnect(id);
    peer.serve(milliseconds(200), [&] { return peer.count("BY") > 0; });
}

// The poll thread ends before the process tears down the page it emits
// into.
class PollThreadEnd : public ::testing::Environment {
public:
    void TearDown() override { zoduraz::mcu::mcu_shutdown(); }
};
const auto* const kPollThreadEnd = ::testing::AddGlobalTestEnvironment(new PollThreadEnd);

INSTANTIATE_TEST_SUITE_P(Stalls, McuHold, ::testing::Values(Case{"30s", 30}, Case{"120s", 120}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
