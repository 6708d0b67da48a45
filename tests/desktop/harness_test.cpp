// The harness's own child processes: a tool that does not end when asked
// (parec behind a server that has stopped answering) never holds a test.
#include <gtest/gtest.h>

#include <chrono>

#include "harness.hpp"

namespace {

TEST(HarnessProcess, OneThatIgnoresTheRequestToEndIsEndedAllTheSame) {
    const auto t0 = std::chrono::steady_clock::now();
    {
        desktoptest::Process p({"bash", "-c", "trap '' TERM; echo up; exec sleep 600"}, {});
        ASSERT_EQ(p.read(3, desktoptest::kWait), "up\n");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, desktoptest::kWait);
}

}  // namespace
