#include "app/page_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_page.hpp"

namespace zoduraz::app {
namespace {

using testing::TestPage;

// What a batch holds, one text per item: "event payload" or the script.
std::vector<std::string> texts(const std::vector<PageStream::Item>& batch) {
    std::vector<std::string> out;
    for (const auto& i : batch)
        out.push_back(i.event.empty() ? i.script : i.event + " " + i.payload.get<std::string>());
    return out;
}

const EmitKey kDeskState{"desktop:d1", "state"};
const EmitKey kDeskLevels{"desktop:d1", "levels"};

// A slow page: while it has one batch in hand, snapshots that wait are
// replaced where they stand, one per event, stream and kind; ordered
// events and answers all stay, each kind in the order it came.
TEST(PageStream, SnapshotsGiveWayOrderedEventsAndAnswersStay) {
    PageStream page;
    TestPage runner(page);
    EXPECT_TRUE(page.push_event("ember:event", "s1", {"ember:e1", "state"}));  // the first: a batch is due
    auto first = runner.take();
    EXPECT_EQ(texts(first), std::vector<std::string>{"ember:event s1"});
    EXPECT_TRUE(page.batch_out());

    struct Push {
        std::string event, payload;
        EmitKey key;
    } pushes[] = {
        {"ember:event", "s2", {"ember:e1", "state"}},     {"dhd:event", "m1", {"dhd:x", ""}},
        {"desktop:event", "state1", kDeskState},          {"desktop:event", "levels1", kDeskLevels},
        {"ember:event", "other1", {"ember:e2", "state"}},  // another surface
        {"ember:event", "s3", {"ember:e1", "state"}},     {"dhd:event", "m2", {"dhd:x", ""}},
        {"desktop:event", "levels2", kDeskLevels},        {"desktop:event", "state2", kDeskState},
        {"ember:event", "s4", {"ember:e1", "state"}},
    };
    for (const auto& p : pushes) {
        bool first_waiting = &p == &pushes[0];
        EXPECT_EQ(page.push_event(p.event, p.payload, p.key), first_waiting) << p.payload;
    }
    EXPECT_FALSE(page.push_script("answer1"));
    EXPECT_TRUE(runner.take().empty()) << "one batch at a time";

    runner.run();
    EXPECT_EQ(texts(runner.take()), std::vector<std::string>{"answer1"}) << "the answer goes ahead";
    runner.run();
    EXPECT_EQ(texts(runner.take()),
              (std::vector<std::string>{"ember:event s4", "dhd:event m1", "desktop:event state2",
                                        "desktop:event levels2", "ember:event other1", "dhd:event m2"}));
    runner.run();
    // Once taken, a snapshot is a new one again.
    EXPECT_TRUE(page.push_event("ember:event", "s5", {"ember:e1", "state"}));
    EXPECT_FALSE(page.push_event("ember:event", "s6", {"ember:e1", "state"}));
    EXPECT_EQ(texts(runner.take()), std::vector<std::string>{"ember:event s6"});
}

// The backlog of a stream counts what waits and what the page has in hand,
// until the page has run it; a snapshot counts once however often it was
// replaced.
TEST(PageStream, BacklogCountsUntilThePageHasTakenIt) {
    PageStream page;
    TestPage runner(page);
    for (int i = 0; i < 3; ++i) page.push_event("dhd:event", std::string(100, 'x'), {"dhd:x", ""});
    page.push_event("ember:event", std::string(10, 'a'), {"ember:e", "state"});
    page.push_event("ember:event", std::string(20, 'b'), {"ember:e", "state"});
    EXPECT_EQ(page.backlog("dhd:x").count, 3u);
    EXPECT_EQ(page.backlog("dhd:x").bytes, 300u);
    EXPECT_EQ(page.backlog("ember:e").count, 1u);
    EXPECT_EQ(page.backlog("ember:e").bytes, 20u);
    EXPECT_EQ(runner.take().size(), 4u);
    page.push_event("dhd:event", std::string(50, 'y'), {"dhd:x", ""});
    EXPECT_EQ(page.backlog("dhd:x").count, 4u) << "in hand and waiting";
    runner.run();
    EXPECT_EQ(page.backlog("dhd:x").count, 1u);
    EXPECT_EQ(page.backlog("dhd:x").bytes, 50u);
    EXPECT_EQ(page.backlog("ember:e").count, 0u);
    runner.take();
    runner.run();
    EXPECT_EQ(page.backlog("dhd:x").count, 0u);
    EXPECT_EQ(page.backlog("dhd:x").bytes, 0u);
}

// The hand-over with a recording sink in the shell's place, on the test's
// own clock: each batch the sink is handed, with its number, and what the
// hand-over says in the log. A sink that runs its batches at once is the
// shell's with a batch that holds nothing for the page.
class HandOver : public ::testing::Test {
protected:
    using Handed = std::pair<uint64_t, std::vector<std::string>>;
    static constexpr auto kStart = std::chrono::steady_clock::time_point{} + std::chrono::hours(24);
    static constexpr const char* kLate = "the page has not taken its events for 10 s; waiting for it";

    std::size_t said_late() {
        const std::string text = records.text();
        std::size_t n = 0;
        for (auto at = text.find(kLate); at != std::string::npos; at = text.find(kLate, at + 1)) ++n;
        return n;
    }
    void push(const std::string& payload) { page.push_event("dhd:event", payload, {"dhd:x", ""}); }

    zoduraz::testing::LogCapture records{log::kLib};
    PageStream page;
    std::chrono::steady_clock::time_point now = kStart;
    std::vector<Handed> handed;
    bool run_at_once = false;
    int in_sink = 0;
    PageHandOver hand{page,
                      [this](uint64_t number, std::vector<PageStream::Item> batch) {
                          EXPECT_EQ(++in_sink, 1) << "batch " << number << " handed over from within the sink";
                          handed.emplace_back(number, texts(batch));
                          if (run_at_once) {
                              EXPECT_TRUE(hand.ran(number));
                          }
                          --in_sink;
                      },
                      [this] { return now; }};
};

// A page that keeps its batch is handed no other, however long it keeps it
// (an hour past the patience) and however often it is offered one as the
// producers push and the one-second timer ticks; it is said to be late
// once. Running it lets the next go: the answers that came meanwhile,
// alone and in their order, and the events once those have run. Each
// batch is said to be late once of its own.
TEST_F(HandOver, APageWithABatchInHandIsHandedNoOtherHoweverLongItKeepsIt) {
    using namespace std::chrono_literals;
    hand.offer();
    hand.tick();
    EXPECT_TRUE(handed.empty()) << "nothing waits";
    push("m0");
    hand.offer();
    ASSERT_EQ(handed, (std::vector<Handed>{{1, {"dhd:event m0"}}}));

    std::vector<std::string> answers, events;
    for (int s = 0; s <= 3600; ++s) {
        now = kStart + std::chrono::seconds(s);
        if (s % 600 == 0) {
            events.push_back("dhd:event m" + std::to_string(s + 1));
            push("m" + std::to_string(s + 1));
            answers.push_back("answer" + std::to_string(s));
            page.push_script(answers.back());
        }
        hand.offer();
        hand.tick();
        hand.offer();
        ASSERT_EQ(handed.size(), 1u) << "a second batch to a page that has the first, at " << s << " s";
        ASSERT_EQ(said_late(), s < 10 ? 0u : 1u) << "at " << s << " s";
    }
    EXPECT_TRUE(page.batch_out());

    EXPECT_FALSE(hand.ran(2)) << "a batch never handed over";
    EXPECT_TRUE(hand.ran(1));
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1], Handed(2, answers)) << "the answers go ahead, alone";
    EXPECT_FALSE(hand.ran(1)) << "a batch run twice";
    hand.offer();
    EXPECT_EQ(handed.size(), 2u);
    EXPECT_TRUE(hand.ran(2));
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(handed[2], Handed(3, events));

    now += 9s;
    hand.tick();
    EXPECT_EQ(said_late(), 1u);
    now += 1s;
    hand.tick();
    now += 100s;
    hand.tick();
    EXPECT_EQ(said_late(), 2u) << "each batch is said to be late once";
    EXPECT_TRUE(hand.ran(3));
    EXPECT_FALSE(page.batch_out());
    hand.offer();
    hand.tick();
    EXPECT_EQ(handed.size(), 3u);
    EXPECT_EQ(said_late(), 2u);
}

// A new document: the old one's batch is given up (the backlog lets it
// go) and the new one is handed what waits, answers first. The late answer
// of the batch given up is ignored and lets nothing go: the new
// document's batch stays in hand until the new document runs it, and is
// said to be late of its own.
TEST_F(HandOver, ANewDocumentGetsWhatWaitsAndTheOldOnesLateAnswerLetsNothingGo) {
    using namespace std::chrono_literals;
    push("m1");
    hand.offer();
    now += 10s;
    hand.tick();
    EXPECT_EQ(said_late(), 1u);
    push("m2");
    page.push_script("answer1");

    EXPECT_TRUE(hand.replaced(1));
    ASSERT_EQ(handed, (std::vector<Handed>{{1, {"dhd:event m1"}}, {2, {"answer1"}}}));
    EXPECT_EQ(page.backlog("dhd:x").count, 1u) << "the batch given up still counts";

    EXPECT_FALSE(hand.ran(1)) << "the answer of the document that went";
    push("m3");
    hand.offer();
    EXPECT_EQ(handed.size(), 2u) << "the late answer let the new document's batch go";
    EXPECT_TRUE(page.batch_out());
    EXPECT_EQ(page.backlog("dhd:x").count, 2u);
    hand.tick();
    EXPECT_EQ(said_late(), 1u);
    now += 10s;
    hand.tick();
    hand.tick();
    EXPECT_EQ(said_late(), 2u) << "the new document's batch, once";

    EXPECT_TRUE(hand.ran(2));
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(handed[2], Handed(3, {"dhd:event m2", "dhd:event m3"}));
    EXPECT_TRUE(hand.ran(3));
    EXPECT_FALSE(hand.replaced(2)) << "nothing in hand to give up";
    EXPECT_EQ(handed.size(), 3u);
    EXPECT_EQ(page.backlog("dhd:x").count, 0u);
}

// The document served is handed no second batch, whoever reports it again
// and however often: its own commit told twice, or a report each second
// beside the timer's tick for an hour, or one that went. Only a newer
// document gives its batch up.
TEST_F(HandOver, ACallForTheDocumentServedGivesNothingUp) {
    using namespace std::chrono_literals;
    EXPECT_FALSE(hand.replaced(1)) << "the first document; nothing in hand";
    push("m1");
    hand.offer();
    ASSERT_EQ(handed.size(), 1u);
    for (int s = 0; s <= 3600; ++s) {
        now = kStart + std::chrono::seconds(s);
        if (s % 600 == 0) push("m" + std::to_string(s + 2));
        EXPECT_FALSE(hand.replaced(1)) << "at " << s << " s";
        hand.tick();
        hand.offer();
        ASSERT_EQ(handed.size(), 1u) << "a second batch for document 1, at " << s << " s";
    }
    EXPECT_TRUE(page.batch_out());
    EXPECT_TRUE(hand.replaced(2));
    ASSERT_EQ(handed.size(), 2u) << "document 2 gets what waits";
    EXPECT_FALSE(hand.replaced(2));
    EXPECT_EQ(handed.size(), 2u);
    EXPECT_TRUE(hand.ran(2));
    push("m9");
    hand.offer();
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_FALSE(hand.replaced(1)) << "a document that went";
    EXPECT_TRUE(page.batch_out()) << "document 2's batch still in hand";
    EXPECT_TRUE(hand.replaced(3));
    EXPECT_FALSE(page.batch_out());
}

// A batch that the shell runs at once (nothing of it for the page, or no
// view) is followed at once by what waits behind it, answers first, in the
// same offer and not from within the sink.
TEST_F(HandOver, ABatchRunAtOnceIsFollowedByWhatWaits) {
    run_at_once = true;
    push("m1");
    page.push_script("answer1");
    push("m2");
    hand.offer();
    EXPECT_EQ(handed, (std::vector<Handed>{{1, {"answer1"}}, {2, {"dhd:event m1", "dhd:event m2"}}}));
    EXPECT_FALSE(page.batch_out());
    EXPECT_EQ(page.backlog("dhd:x").count, 0u);
}

// Answers go ahead of events: behind a page that has a flood's batch in
// hand, the answers to its calls that come after thousands of waiting
// events (and between them) are the next batch, alone and in the order
// they came; the events follow, all of them, in theirs, snapshots replaced
// as ever. A call made while the answers' batch is in hand waits only for
// that batch.
TEST(PageStream, AnswersGoAheadOfTheEventsThatWait) {
    PageStream page;
    TestPage runner(page);
    auto flood = [&page](int from, int n) {
        for (int i = from; i < from + n; ++i) page.push_event("mcu:event", std::to_string(i), {"mcu:m1", ""});
    };
    flood(0, 256);
    ASSERT_EQ(runner.take().size(), 256u);  // the page is running these
    flood(256, 2000);
    EXPECT_FALSE(page.push_script("answer1"));
    flood(2256, 2000);
    page.push_event("desktop:event", "levels1", kDeskLevels);
    EXPECT_FALSE(page.push_script("answer2"));
    page.push_event("desktop:event", "levels2", kDeskLevels);
    flood(4256, 10);
    runner.run();

    EXPECT_EQ(texts(runner.take()), (std::vector<std::string>{"answer1", "answer2"}));
    EXPECT_EQ(page.backlog("mcu:m1").count, 4010u) << "the events still wait, counted";
    EXPECT_FALSE(page.push_script("answer3"));
    page.push_event("mcu:event", "4266", {"mcu:m1", ""});
    runner.run();
    EXPECT_EQ(texts(runner.take()), std::vector<std::string>{"answer3"});
    runner.run();

    std::vector<std::string> want;
    for (int i = 256; i <= 4266; ++i) {
        want.push_back("mcu:event " + std::to_string(i));
        if (i == 4255) want.push_back("desktop:event levels2");  // where the first levels stood
    }
    EXPECT_EQ(texts(runner.take()), want);
    runner.run();
    EXPECT_TRUE(runner.take().empty());
    EXPECT_EQ(page.backlog("mcu:m1").count, 0u);
    // An answer alone, with nothing behind it, is a batch due at once.
    EXPECT_TRUE(page.push_script("answer4"));
}

// A flood from each kind of producer, against a page that takes its
// batches and against one that stalls on its first: what the stream holds
// stays within the bound whatever is pushed, a stalled page is handed no
// second batch, and a page that keeps taking sees the last event of every
// producer. A producer of ordered events reads nothing more from its peer
// while its stream is over the bound, as the DHD session does (what the
// peer sends then is not read); snapshots take the place of the one that
// waits. The MCU link's own pace, which holds a surface within a bound of
// its own, is tested with its poll loop (tests/mcu).
TEST(PageStream, FloodsStayWithinTheBoundWhateverThePageDoes) {
    struct Producer {
        const char* name;
        const char* event;
        EmitKey key;
        std::size_t payload_bytes;
        std::size_t bound;  // ordered: the events the producer lets its stream hold; snapshots: 0
    } producers[] = {
        {"DHD messages", "dhd:event", {"dhd:dhd-1", ""}, 200, kStreamBoundEvents},
        {"Ember+ states", "ember:event", {"ember:dhd-2", "state"}, 4000, 0},
        {"Desktop levels", "desktop:event", {"desktop:desktop-1", "levels"}, 1500, 0},
    };
    struct PageState {
        const char* name;
        bool takes;
    } states[] = {{"taking batches", true}, {"stalled on its first batch", false}};
    constexpr int kPushes = 100000;

    for (const auto& prod : producers) {
        for (const auto& state : states) {
            SCOPED_TRACE(std::string(prod.name) + ", page " + state.name);
            PageStream page;
            TestPage runner(page);
            std::size_t most_events = 0, most_bytes = 0;
            std::string last_seen, last_pushed;
            auto take = [&] {
                auto batch = runner.take();
                if (batch.empty()) return;
                last_seen = batch.back().payload.get<std::string>();
                if (state.takes) runner.run();
            };
            for (int i = 0; i < kPushes; ++i) {
                if (prod.bound && page.backlog(prod.key.stream).over_bound(prod.bound)) {
                    // The producer stops reading: the page gets its turn.
                    take();
                    continue;
                }
                std::string payload = std::to_string(i);
                payload.resize(prod.payload_bytes, ' ');
                last_pushed = payload;
                page.push_event(prod.event, payload, prod.key);
                if (i % 1000 == 999) take();  // a page slower than the producer
                Backlog b = page.backlog(prod.key.stream);
                most_events = std::max(most_events, b.count);
                most_bytes = std::max(most_bytes, b.bytes);
            }
            take();
            // Ordered: at most one over the bound before the producer stops;
            // snapshots: one in hand and one waiting.
            std::size_t held = prod.bound ? prod.bound + 1 : 2;
            EXPECT_LE(most_events, held);
            EXPECT_LE(most_bytes, held * (prod.payload_bytes + 16));
            EXPECT_LE(most_bytes, kStreamBoundBytes);
            if (state.takes) {
                EXPECT_EQ(last_seen, last_pushed) << "the page has the last event";
            } else {
                EXPECT_EQ(runner.batches(), 1u) << "a stalled page is handed no second batch";
                EXPECT_TRUE(page.batch_out());
            }
        }
    }
}

}  // namespace
}  // namespace zoduraz::app
