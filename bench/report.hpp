#pragma once
// One machine-readable line per measure, beside a benchmark's own text:
//   BENCH <tab> measure <tab> unit <tab> ours <tab> anchor <tab> anchor's figure
// Lower is better for every measure (times, CPU shares), so the ratio
// ours / anchor reads the same way everywhere. bench/run.mjs collects these
// lines from every benchmark over several rounds into one table.
#include <cstdio>

namespace zoduraz::bench {

inline void report(const char* measure, const char* unit, double ours, const char* anchor, double theirs) {
    std::printf("BENCH\t%s\t%s\t%.6g\t%s\t%.6g\n", measure, unit, ours, anchor, theirs);
    std::fflush(stdout);
}

}  // namespace zoduraz::bench
