// The program's list of links: the order in which the links start and end,
// the one start whose failure ends the program, and the log targets.

#include <gtest/gtest.h>

#include <string>

#include "app/links.hpp"

using namespace zoduraz::app;

namespace {

TEST(Links, StartAndEndInTheirOrderWithTheirLogTargets) {
    struct Row {
        const char* name;
        const char* log_target;
        bool has_init;
        bool start_required;
    };
    const Row expected[] = {
        {"mcu", "korvane_zoduraz_lib::mcu", true, true},
        {"dhd", "korvane_zoduraz_lib::dhd", false, false},
        {"ember", "korvane_zoduraz_lib::ember", true, false},
        {"desktop", "korvane_zoduraz_lib::desktop", true, false},
    };
    const auto list = links();
    ASSERT_EQ(list.size(), std::size(expected));
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Link& link = list[i];
        const Row& row = expected[i];
        EXPECT_EQ(std::string(link.name), row.name) << i;
        EXPECT_EQ(std::string(link.log_target), row.log_target) << row.name;
        EXPECT_EQ(link.init != nullptr, row.has_init) << row.name;
        EXPECT_NE(link.shutdown, nullptr) << row.name;
        EXPECT_EQ(link.start_required, row.start_required) << row.name;
    }
}

}  // namespace
