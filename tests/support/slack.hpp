#pragma once
// Bounds on wall time for tests that check a limit the program promises:
// the limit stays as promised, and only the margin a test allows on top of
// it for scheduling grows on a small or loaded machine, by the factor in
// ZODURAZ_TEST_SLACK (a number of at least 1; 1 when unset or unreadable).
// The test run sets it from the number of processors.

#include <cstdlib>
#include <string>

namespace zoduraz::testing {

inline double slack_factor() {
    static const double factor = [] {
        const char* v = std::getenv("ZODURAZ_TEST_SLACK");
        if (!v || !*v) return 1.0;
        char* end = nullptr;
        double f = std::strtod(v, &end);
        return (*end == '\0' && f >= 1.0) ? f : 1.0;
    }();
    return factor;
}

// The latest a test accepts for something promised within `limit` seconds:
// the limit and `margin` seconds, the margin scaled.
inline double limit_with_margin(double limit, double margin) { return limit + margin * slack_factor(); }

}  // namespace zoduraz::testing
