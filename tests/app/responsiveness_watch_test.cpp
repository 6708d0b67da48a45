// The responsiveness watch's decisions on a given clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/responsiveness_watch.hpp"
#include "support/log_capture.hpp"

using namespace zoduraz::app;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The page's web process as the watch sees it: the questions asked, the
// ends, and each "answered for" it reported.
struct Page {
    const Clock::time_point start = Clock::time_point{} + 24h;
    Clock::time_point now = start;
    std::vector<uint64_t> asked;
    int ended = 0;
    // What WebKit does while it ends the process (the shell's end is a
    // direct call into it).
    std::function<void()> while_ending;
    std::vector<Clock::duration> answering;
    ResponsivenessWatch watch{{[this](uint64_t n) { asked.push_back(n); },
                               [this] {
                                   ++ended;
                                   if (while_ending) while_ending();
                               },
                               [this](Clock::duration d) { answering.push_back(d); }},
                              [this] { return now; }};

    void at(Clock::duration t) { now = start + t; }
    // The timer's turns, one a second, from `from` to `to`.
    void ticks(std::chrono::seconds from, std::chrono::seconds to) {
        for (auto t = from; t <= to; t += 1s) {
            at(t);
            watch.tick();
        }
    }
};

// A question left unanswered, whether WebKit also says so or not: the
// process is ended once, kUnresponsive after it was first noted as not
// responding (from the question, once that has waited kUnanswered, or from
// WebKit's word), and nothing is asked of it until the next document
// commits. A late answer of the ended process changes nothing for the next.
TEST(ResponsivenessWatch, AProcessThatLeavesAQuestionIsEndedTwentySecondsAfterIt) {
    const struct {
        const char* what;
        std::chrono::seconds webkit_says;  // 0: WebKit says nothing
        std::chrono::seconds ended;
    } cases[] = {
        {"only the question, asked at 1 s", 0s, 21s},
        {"WebKit at 2 s, before the question counts", 2s, 22s},
        {"WebKit at 10 s, after the question counted", 10s, 21s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Page page;
        page.watch.document_committed();
        page.ticks(1s, 1s);
        ASSERT_EQ(page.asked, std::vector<uint64_t>{1});
        for (auto t = 2s; t < c.ended; t += 1s) {
            page.at(t);
            if (t == c.webkit_says) page.watch.responsive_changed(false);
            page.watch.tick();
        }
        EXPECT_EQ(page.asked.size(), 1u) << "one question at a time";
        EXPECT_EQ(page.ended, 0) << "a second before the bound";
        page.ticks(c.ended, 40s);
        EXPECT_EQ(page.ended, 1);
        EXPECT_TRUE(page.watch.process_ended(true)) << "ended by the watch, through the API";
        EXPECT_FALSE(page.watch.process_ended(true)) << "said once";

        page.ticks(41s, 45s);
        EXPECT_EQ(page.asked.size(), 1u) << "a process that is not there";
        page.watch.document_committed();
        page.ticks(46s, 46s);
        ASSERT_EQ(page.asked, (std::vector<uint64_t>{1, 2}));
        page.watch.answered(1, true);
        page.ticks(47s, 66s);
        EXPECT_EQ(page.asked.size(), 2u) << "question 2 still waits";
        EXPECT_EQ(page.ended, 2);
    }
}

// A process ended for not responding never "responds again": not through
// the answer to its last question that WebKit gives as it ends the process
// (the question is given up, the process taken for responsive), nor through
// WebKit's word then, nor through a late answer before the end is reported.
TEST(ResponsivenessWatch, AProcessBeingEndedDoesNotRespondAgain) {
    const struct {
        const char* what;
        bool answer_while_ending, word_while_ending, answer_after;
    } cases[] = {
        {"its question answered as it is ended", true, false, false},
        {"WebKit takes it for responsive as it is ended", false, true, false},
        {"its question answered after the end, before the end is reported", false, false, true},
        {"all of them", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zoduraz::testing::LogCapture log(zoduraz::log::kLib);
        Page page;
        page.while_ending = [&] {
            if (c.answer_while_ending) page.watch.answered(page.asked.back(), true);
            if (c.word_while_ending) page.watch.responsive_changed(true);
        };
        page.watch.document_committed();
        page.ticks(1s, 21s);
        ASSERT_EQ(page.ended, 1);
        if (c.answer_after) page.watch.answered(page.asked.back(), true);
        EXPECT_TRUE(page.watch.process_ended(true));
        const std::string text = log.text();
        EXPECT_NE(text.find("has not responded for 20 s; ending it"), std::string::npos) << text;
        EXPECT_EQ(text.find("responds again"), std::string::npos) << text;
        EXPECT_TRUE(page.answering.empty()) << "no answering time for a process that is being ended";
    }
}

// An answer before the bound: the process responds again and is asked on;
// it is reported as answering from then, not from the commit. An answer
// while WebKit still takes the process for not responding is no answer.
TEST(ResponsivenessWatch, AnAnswerBeforeTheBoundKeepsTheProcessAndRestartsItsSteadyTime) {
    Page page;
    page.watch.document_committed();
    page.ticks(1s, 1s);
    page.at(1500ms);
    page.watch.answered(1, true);
    page.ticks(2s, 2s);
    page.at(2200ms);
    page.watch.answered(2, true);
    EXPECT_EQ(page.answering, (std::vector<Clock::duration>{1500ms, 2200ms})) << "from the commit";

    page.ticks(3s, 18s);  // question 3 asked at 3 s, not noted until 6 s
    page.at(18500ms);
    page.watch.answered(3, false);
    EXPECT_EQ(page.answering.size(), 2u);
    page.ticks(19s, 19s);
    page.at(19500ms);
    page.watch.answered(4, true);
    EXPECT_EQ(page.answering.back(), 0ms) << "answering again from 19.5 s";
    page.ticks(20s, 20s);
    page.at(21s);
    page.watch.answered(5, true);
    EXPECT_EQ(page.answering.back(), 1500ms) << "from 19.5 s";
    page.ticks(21s, 24s);
    EXPECT_EQ(page.ended, 0) << "question 3's bound (23 s) went with its answer";
    EXPECT_EQ(page.asked.size(), 6u);
    page.at(24500ms);
    page.watch.answered(6, true);
    EXPECT_EQ(page.answering.back(), 0ms) << "not responding from 24 s, 3 s after question 6, again at 24.5 s";

    // WebKit's word while no question waits: the bound counts from it.
    page.at(26s);
    page.watch.responsive_changed(false);
    page.ticks(27s, 45s);
    EXPECT_EQ(page.ended, 0);
    page.ticks(46s, 46s);
    EXPECT_EQ(page.ended, 1) << "20 s after WebKit said so";
    EXPECT_FALSE(page.watch.process_ended(false)) << "ended, but said to be a crash";
}

// Nothing is asked before a document commits, nor after the watch stops
// (the program exits); WebKit's word then ends nothing.
TEST(ResponsivenessWatch, NothingIsAskedBeforeACommitNorOnceStopped) {
    Page page;
    page.watch.responsive_changed(false);
    page.ticks(1s, 30s);
    EXPECT_TRUE(page.asked.empty());
    page.watch.document_committed();
    page.ticks(31s, 31s);
    page.watch.stop();
    page.watch.responsive_changed(false);
    page.ticks(32s, 90s);
    EXPECT_EQ(page.asked.size(), 1u);
    EXPECT_EQ(page.ended, 0);
    EXPECT_FALSE(page.watch.process_ended(true)) << "a process the watch did not end";
}

}  // namespace
