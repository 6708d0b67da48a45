// The walk over the list of links, on a list of stub links: the order of
// the starts and the ends, a required start that fails ends the program,
// any other failed start or end is logged and the walk goes on.

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/links.hpp"
#include "base/log.hpp"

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

}  // namespace
