#include "base/page_stream.hpp"

#include <gtest/gtest.h>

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
// events and answers all stay, in the order they came.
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
        {"ember:event", "s2", {"ember:e1", "state"}},
        {"dhd:event", "m1", {"dhd:x", ""}},
        {"desktop:event", "state1", kDeskState},
        {"desktop:event", "levels1", kDeskLevels},
        {"ember:event", "other1", {"ember:e2", "state"}},  // another surface
        {"ember:event", "s3", {"ember:e1", "state"}},
        {"dhd:event", "m2", {"dhd:x", ""}},
        {"desktop:event", "levels2", kDeskLevels},
        {"desktop:event", "state2", kDeskState},
        {"ember:event", "s4", {"ember:e1", "state"}},
    };
    for (const auto& p : pushes) {
        bool first_waiting = &p == &pushes[0];
        EXPECT_EQ(page.push_event(p.event, p.payload, p.key), first_waiting) << p.payload;
    }
    EXPECT_FALSE(page.push_script("answer1"));
    EXPECT_TRUE(page.take_batch().empty()) << "one batch at a time";

    page.batch_done();
    EXPECT_EQ(texts(page.take_batch()),
              (std::vector<std::string>{"ember:event s4", "dhd:event m1", "desktop:event state2",
                                        "desktop:event levels2", "ember:event other1", "dhd:event m2", "answer1"}));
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

}  // namespace
}  // namespace zoduraz::base
