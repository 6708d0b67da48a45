// The log of the page's web process's size: what each sample logs on a
// given clock, and the size read from a process's status.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/page_memory.hpp"

using namespace zoduraz::app;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

struct Sample {
    Clock::duration at;
    pid_t pid;
    uint64_t bytes;
    bool debug;
    bool warn;
};

}  // namespace

TEST(PageMemoryLog, LogsTheSizeEveryFewMinutesAndWarnsOncePerClimbPastTheLevel) {
    const auto start = Clock::time_point{} + 24h;
    auto now = start;
    PageMemoryLog log([&] { return now; });
    const uint64_t over = PageMemoryLog::kWarnBytes + MiB;
    const std::vector<Sample> samples = {
        {0s, 10, 60 * MiB, true, false},  // the first sample of a process
        {30s, 10, 61 * MiB, false, false},
        {4min + 59s, 10, 62 * MiB, false, false},
        {5min, 10, 62 * MiB, true, false},  // five minutes after the last line
        {5min + 30s, 10, over, false, true},
        {6min, 10, over + 100 * MiB, false, false},                 // warned already
        {7min, 10, PageMemoryLog::kWarnBytes - MiB, false, false},  // under the level, not given back yet
        {7min + 30s, 10, over, false, false},
        {8min, 10, 200 * MiB, false, false},  // given back
        {8min + 30s, 10, over, false, true},  // a new climb
        {9min, 11, over, true, true},         // another process: its first line and its own warning
        {9min + 30s, 11, over, false, false},
        {14min, 11, 80 * MiB, true, false},
    };
    for (const auto& s : samples) {
        now = start + s.at;
        auto d = log.sample(s.pid, s.bytes);
        auto at = std::chrono::duration_cast<std::chrono::seconds>(s.at).count();
        EXPECT_EQ(d.debug, s.debug) << "at " << at << " s";
        EXPECT_EQ(d.warn, s.warn) << "at " << at << " s";
    }
}

TEST(PageMemoryLog, ReadsTheMemoryNoFileBacksFromTheStatus) {
    struct Case {
        const char* status;
        std::optional<uint64_t> bytes;
    };
    const std::vector<Case> cases = {
        {"Name:\tWebKitWebProces\nVmRSS:\t  90000 kB\nRssAnon:\t   60000 kB\nRssFile:\t 30000 kB\nRssShmem:\t  1200 "
         "kB\n",
         uint64_t{61200} * 1024},
        {"RssAnon:\t5 kB\n", uint64_t{5} * 1024},
        {"RssShmem:\t7 kB", uint64_t{7} * 1024},  // no line end after the last line
        {"XRssAnon:\t5 kB\nRssAnonX:\t6 kB\n", std::nullopt},
        {"RssAnon:\tlots\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unshared_bytes(c.status), c.bytes) << c.status;
}

TEST(PageMemoryLog, FindsNoWebProcessAmongTheChildrenOfAProgramWithout) {
    EXPECT_EQ(web_process_of(getpid()), std::nullopt);
}
