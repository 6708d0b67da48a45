#pragma once
// Bounds on wall time for tests that check a limit the program promises:
// the limit stays as promised, and only the margin a test allows on top of
// it for scheduling grows on a small or loaded machine, by the factor in
// ZODURAZ_TEST_SLACK (a number of at least 1; 1 when unset or unreadable).
// The test run sets it from the number of processors.

#include <chrono>
#include <cstdlib>
#include <string>

namespace zoduraz::testing {

// The factor as the environment gives it now.
inline double read_slack_factor() {
    const char* v = std::getenv("ZODURAZ_TEST_SLACK");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    double f = std::strtod(v, &end);
    return (*end == '\0' && f >= 1.0) ? f : 1.0;
}

// The factor, read once per process.
inline double slack_factor() {
    static const double factor = read_slack_factor();
    return factor;
}

// The latest a test accepts for something promised within `limit` seconds:
// the limit and `margin` seconds, the margin scaled.
inline double limit_with_margin(double limit, double margin) { return limit + margin * slack_factor(); }

// The bound of a wait for what comes when things work, which bounds only
// how long a test hangs when they do not (never a limit a test checks):
// `base`, scaled. The factor is read once for these bounds, apart from
// slack_factor(): the shared bounds (kWait) are set before main, and a
// process may still set the variable before its first slack_factor().
inline std::chrono::milliseconds wait_bound(std::chrono::milliseconds base) {
    static const double factor = read_slack_factor();
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(base.count() * factor));
}

}  // namespace zoduraz::testing
