// The walk over the list of links, on a list of stub links: the order of
// the starts and the ends, a required start that fails ends the program,
// any other failed start or end is logged and the walk goes on, a page gone
// reaches the links that hold something for the page. Then the program's
// own list: a row for each link the build names, the one page-gone duty,
// and its required start (the MCU poll thread) ends the program when it
// fails.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/links.hpp"
#include "base/log.hpp"
#include "support/command_kinds.hpp"

using namespace zoduraz;
using namespace zoduraz::app;

namespace {

constexpr const char* kTarget = "links_test";

std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}

void start_a(const AppHandle&) { calls().push_back("start a"); }
void start_b(const AppHandle&) { calls().push_back("start b"); }
void start_fails(const AppHandle&) {
    calls().push_back("start fails");
    throw std::runtime_error("no thread for the stub");
}
void start_throws_int(const AppHandle&) {
    calls().push_back("start throws int");
    throw 7;
}
void end_a() { calls().push_back("end a"); }
void end_b() { calls().push_back("end b"); }
void end_fails() {
    calls().push_back("end fails");
    throw std::runtime_error("stuck session");
}
void end_c() { calls().push_back("end c"); }

// The records of kTarget while it lives.
class Records {
public:
    Records() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
        sink_->set_pattern("%l %v");
        log::get(kTarget)->sinks().push_back(sink_);
    }
    ~Records() { std::erase(log::get(kTarget)->sinks(), sink_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class LinksWalk : public ::testing::Test {
protected:
    void SetUp() override { calls().clear(); }
};

TEST_F(LinksWalk, StartsAndEndsEveryLinkInTheListsOrder) {
    const Link list[] = {
        {"a", kTarget, start_a, end_a, true},
        {"c", kTarget, nullptr, end_c, false},  // no start: passed over, still ended
        {"b", kTarget, start_b, end_b, false},
    };
    Records records;
    start_links(list, AppHandle());
    EXPECT_EQ(calls(), (std::vector<std::string>{"start a", "start b"}));
    calls().clear();
    end_links(list);
    EXPECT_EQ(calls(), (std::vector<std::string>{"end a", "end c", "end b"}));
    EXPECT_EQ(records.text(), "");
}

TEST_F(LinksWalk, AFailedStartThatIsNotRequiredIsLoggedAndTheOthersStart) {
    const Link list[] = {
        {"a", kTarget, start_a, end_a, true},
        {"fails", kTarget, start_fails, end_c, false},
        {"int", kTarget, start_throws_int, end_c, false},
        {"b", kTarget, start_b, end_b, false},
    };
    Records records;
    start_links(list, AppHandle());
    EXPECT_EQ(calls(), (std::vector<std::string>{"start a", "start fails", "start throws int", "start b"}));
    EXPECT_EQ(records.text(),
              "error fails: the link did not start: no thread for the stub\n"
              "error int: the link did not start: an exception that is not a std::exception\n");
}

TEST_F(LinksWalk, AFailedEndIsLoggedAndTheLaterLinksEnd) {
    const Link list[] = {
        {"a", kTarget, start_a, end_a, true},
        {"fails", kTarget, nullptr, end_fails, false},
        {"b", kTarget, start_b, end_b, false},
    };
    Records records;
    end_links(list);
    EXPECT_EQ(calls(), (std::vector<std::string>{"end a", "end fails", "end b"}));
    EXPECT_EQ(records.text(), "error fails: the link did not end: stuck session\n");
}

void gone_a() { calls().push_back("gone a"); }
void gone_b() { calls().push_back("gone b"); }

TEST_F(LinksWalk, APageGoneReachesEveryLinkThatHoldsSomethingForThePageInTheListsOrder) {
    Link list[] = {
        {"a", kTarget, start_a, end_a, true},
        {"b", kTarget, start_b, end_b, false},
        {"c", kTarget, nullptr, end_c, false},
    };
    list[0].page_gone = gone_b;
    list[2].page_gone = gone_a;  // "b" holds nothing for the page: passed over
    release_page_holds(list);
    EXPECT_EQ(calls(), (std::vector<std::string>{"gone b", "gone a"}));
}

TEST(LinksWalkDeathTest, ARequiredStartThatFailsEndsTheProgramWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* name;
        void (*init)(const AppHandle&);
        const char* stderr_text;
    } rows[] = {
        {"std::exception", start_fails, "^no thread for the stub\n$"},
        {"other", start_throws_int, "^an exception that is not a std::exception\n$"},
    };
    for (const Row& r : rows) {
        // The links after the required one never start: "start b" would
        // follow on standard error.
        const Link list[] = {
            {"required", kTarget, r.init, end_a, true},
            {"b", kTarget, [](const AppHandle&) { std::fputs("start b\n", stderr); }, end_b, false},
        };
        EXPECT_EXIT(start_links(list, AppHandle()), ::testing::ExitedWithCode(101), r.stderr_text) << r.name;
    }
}

// The words of the links the build names (ZODURAZ_LINKS), sorted.
std::vector<std::string> built_links() { return zoduraz::testing::link_words(ZODURAZ_LINK_WORDS); }

// Only the MCU link holds something at its peers for the page: the notes
// the page holds down at a workstation (a fader touched, a button pressed).
TEST(ProgramLinks, TheMcuLinkAloneLetsGoOfWhatThePageHeld) {
    std::vector<std::string> holding;
    for (const Link& link : links())
        if (link.page_gone) holding.push_back(link.name);
    EXPECT_EQ(holding, (std::vector<std::string>{"mcu"}));
}

TEST(ProgramLinks, OneRowForEachLinkTheBuildNamesEachWithItsLogTargetAndEnd) {
    std::vector<std::string> rows;
    for (const Link& link : links()) {
        rows.push_back(link.name);
        EXPECT_TRUE(link.log_target && *link.log_target) << link.name;
        EXPECT_NE(link.shutdown, nullptr) << link.name;
    }
    std::sort(rows.begin(), rows.end());
    ASSERT_FALSE(built_links().empty());
    EXPECT_EQ(rows, built_links());
}

// Leaves this process room for small allocations but none for another
// thread's stack, so that no thread can start.
void no_room_for_a_thread() {
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_default_np(&attr) != 0 || pthread_attr_getstacksize(&attr, &stack) != 0 || stack < (1u << 20)) {
        std::fputs("no default thread stack size\n", stderr);
        std::_Exit(3);
    }
    pthread_attr_destroy(&attr);
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t room = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + stack / 2;
    const rlimit limit{room, room};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
        std::fputs("no address-space limit\n", stderr);
        std::_Exit(3);
    }
}

TEST(ProgramLinksDeathTest, TheMcuPollThreadThatCannotStartEndsTheProgramWith101) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own thread set-up aborts, rather than fails, without address space";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every start of the list runs in the child: an MCU start that were not
    // required would be logged and the walk would return.
    EXPECT_EXIT(
        {
            no_room_for_a_thread();
            start_links(links(), AppHandle());
            std::fputs("the links started\n", stderr);
        },
        ::testing::ExitedWithCode(101), "^spawn rtp-midi thread: ");
}

}  // namespace
