#include "base/page_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace zoduraz::base {
namespace {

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
    EXPECT_TRUE(page.push_event("ember:event", "s1", {"ember:e1", "state"}));  // the first: a batch is due
    auto first = page.take_batch();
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
    EXPECT_TRUE(page.take_batch().empty()) << "one batch at a time";

    page.batch_done();
    EXPECT_EQ(texts(page.take_batch()), std::vector<std::string>{"answer1"}) << "the answer goes ahead";
    page.batch_done();
    EXPECT_EQ(texts(page.take_batch()),
              (std::vector<std::string>{"ember:event s4", "dhd:event m1", "desktop:event state2",
                                        "desktop:event levels2", "ember:event other1", "dhd:event m2"}));
    page.batch_done();
    // Once taken, a snapshot is a new one again.
    EXPECT_TRUE(page.push_event("ember:event", "s5", {"ember:e1", "state"}));
    EXPECT_FALSE(page.push_event("ember:event", "s6", {"ember:e1", "state"}));
    EXPECT_EQ(texts(page.take_batch()), std::vector<std::string>{"ember:event s6"});
}

// The backlog of a stream counts what waits and what the page has in hand,
// until the page has run it; a snapshot counts once however often it was
// replaced.
TEST(PageStream, BacklogCountsUntilThePageHasTakenIt) {
    PageStream page;
    for (int i = 0; i < 3; ++i) page.push_event("dhd:event", std::string(100, 'x'), {"dhd:x", ""});
    page.push_event("ember:event", std::string(10, 'a'), {"ember:e", "state"});
    page.push_event("ember:event", std::string(20, 'b'), {"ember:e", "state"});
    EXPECT_EQ(page.backlog("dhd:x").count, 3u);
    EXPECT_EQ(page.backlog("dhd:x").bytes, 300u);
    EXPECT_EQ(page.backlog("ember:e").count, 1u);
    EXPECT_EQ(page.backlog("ember:e").bytes, 20u);
    EXPECT_EQ(page.take_batch().size(), 4u);
    page.push_event("dhd:event", std::string(50, 'y'), {"dhd:x", ""});
    EXPECT_EQ(page.backlog("dhd:x").count, 4u) << "in hand and waiting";
    page.batch_done();
    EXPECT_EQ(page.backlog("dhd:x").count, 1u);
    EXPECT_EQ(page.backlog("dhd:x").bytes, 50u);
    EXPECT_EQ(page.backlog("ember:e").count, 0u);
    page.take_batch();
    page.batch_done();
    EXPECT_EQ(page.backlog("dhd:x").count, 0u);
    EXPECT_EQ(page.backlog("dhd:x").bytes, 0u);
}

// The hand-over to the page, on the test's own clock: a page that keeps
// its batch is handed no other, however long it keeps it (an hour past the
// patience), and is said to be late once; running it lets the next go; a
// replaced document's batch is given up, and its late answer changes
// nothing.
TEST(PageHandOver, TheNextBatchGoesOnlyOnceThePageHasRunTheLast) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::time_point{} + 24h;
    auto now = start;
    PageStream page;
    PageHandOver hand(page, [&] { return now; });
    EXPECT_EQ(hand.take().number, 0u) << "nothing waits";
    page.push_event("dhd:event", "m1", {"dhd:x", ""});
    const auto first = hand.take();
    EXPECT_EQ(texts(first.items), std::vector<std::string>{"dhd:event m1"});
    page.push_event("dhd:event", "m2", {"dhd:x", ""});
    page.push_script("answer1");

    const struct {
        std::chrono::seconds kept;
        bool late;
    } waits[] = {{1s, false}, {9s, false}, {10s, true}, {11s, false}, {60s, false}, {3600s, false}};
    for (const auto& w : waits) {
        SCOPED_TRACE(w.kept.count());
        now = start + w.kept;
        EXPECT_TRUE(hand.take().items.empty()) << "a second batch to a page that has the first";
        EXPECT_EQ(hand.late(), w.late);
        EXPECT_TRUE(page.batch_out());
    }
    EXPECT_FALSE(hand.ran(first.number + 1));
    EXPECT_TRUE(page.batch_out());
    EXPECT_TRUE(hand.ran(first.number));
    const auto answers = hand.take();
    EXPECT_EQ(texts(answers.items), std::vector<std::string>{"answer1"});
    EXPECT_GT(answers.number, first.number);
    EXPECT_TRUE(hand.ran(answers.number));
    const auto second = hand.take();
    EXPECT_EQ(texts(second.items), std::vector<std::string>{"dhd:event m2"});
    EXPECT_GT(second.number, answers.number);

    // A new document: the old one's batch is given up.
    page.push_event("dhd:event", "m3", {"dhd:x", ""});
    now += 10s;
    EXPECT_TRUE(hand.replaced());
    EXPECT_FALSE(hand.replaced()) << "nothing more in hand";
    EXPECT_FALSE(hand.late());
    const auto third = hand.take();
    EXPECT_EQ(texts(third.items), std::vector<std::string>{"dhd:event m3"});
    EXPECT_FALSE(hand.ran(second.number)) << "the given-up batch's late answer";
    EXPECT_TRUE(page.batch_out());
    now += 10s;
    EXPECT_TRUE(hand.late()) << "each batch is said to be late once";
    EXPECT_TRUE(hand.ran(third.number));
    EXPECT_FALSE(page.batch_out());
}

// Answers go ahead of events: behind a page that has a flood's batch in
// hand, the answers to its calls that come after thousands of waiting
// events (and between them) are the next batch, alone and in the order
// they came; the events follow, all of them, in theirs, snapshots replaced
// as ever. A call made while the answers' batch is in hand waits only for
// that batch.
TEST(PageStream, AnswersGoAheadOfTheEventsThatWait) {
    PageStream page;
    auto flood = [&page](int from, int n) {
        for (int i = from; i < from + n; ++i) page.push_event("mcu:event", std::to_string(i), {"mcu:m1", ""});
    };
    flood(0, 256);
    ASSERT_EQ(page.take_batch().size(), 256u);  // the page is running these
    flood(256, 2000);
    EXPECT_FALSE(page.push_script("answer1"));
    flood(2256, 2000);
    page.push_event("desktop:event", "levels1", kDeskLevels);
    EXPECT_FALSE(page.push_script("answer2"));
    page.push_event("desktop:event", "levels2", kDeskLevels);
    flood(4256, 10);
    page.batch_done();

    EXPECT_EQ(texts(page.take_batch()), (std::vector<std::string>{"answer1", "answer2"}));
    EXPECT_EQ(page.backlog("mcu:m1").count, 4010u) << "the events still wait, counted";
    EXPECT_FALSE(page.push_script("answer3"));
    page.push_event("mcu:event", "4266", {"mcu:m1", ""});
    page.batch_done();
    EXPECT_EQ(texts(page.take_batch()), std::vector<std::string>{"answer3"});
    page.batch_done();

    std::vector<std::string> want;
    for (int i = 256; i <= 4266; ++i) {
        want.push_back("mcu:event " + std::to_string(i));
        if (i == 4255) want.push_back("desktop:event levels2");  // where the first levels stood
    }
    EXPECT_EQ(texts(page.take_batch()), want);
    page.batch_done();
    EXPECT_TRUE(page.take_batch().empty());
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
            std::size_t batches = 0, most_events = 0, most_bytes = 0;
            std::string last_seen, last_pushed;
            auto take = [&] {
                auto batch = page.take_batch();
                if (batch.empty()) return;
                ++batches;
                last_seen = batch.back().payload.get<std::string>();
                if (state.takes) page.batch_done();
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
                EXPECT_EQ(batches, 1u) << "a stalled page is handed no second batch";
                EXPECT_TRUE(page.batch_out());
            }
        }
    }
}

}  // namespace
}  // namespace zoduraz::base
