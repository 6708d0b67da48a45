#include "base/app_handle.hpp"

#include "support/event_recorder.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zoduraz {
namespace {

using Recorder = testing::EventRecorder;

TEST(AppHandleCell, IsEmptyUntilFilledAndKeepsTheFirstHandle) {
    AppHandleCell cell;
    EXPECT_FALSE(cell.get().has_value());
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    EXPECT_TRUE(cell.set(AppHandle(first)));
    EXPECT_FALSE(cell.set(AppHandle(second)));
    ASSERT_TRUE(cell.get().has_value());
    EXPECT_TRUE(cell.get()->emit("desktop:event", nullptr));
    EXPECT_EQ(first->names(), std::vector<std::string>{"desktop:event"});
    EXPECT_TRUE(second->names().empty());
}

TEST(AppHandleCell, ConcurrentFillsLeaveExactlyOneWinner) {
    AppHandleCell cell;
    std::vector<std::shared_ptr<Recorder>> sinks;
    for (int i = 0; i < 8; ++i) sinks.push_back(std::make_shared<Recorder>());
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (auto& s : sinks) threads.emplace_back([&, s] { winners += cell.set(AppHandle(s)) ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    ASSERT_TRUE(cell.get());
    const AppHandle kept = *cell.get();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cell.get()->sink(), kept.sink());
}

TEST(AppHandleCell, EachModuleHasACellOfItsOwn) {
    struct First;
    struct Second;
    EXPECT_EQ(&module_app_handle<First>(), &module_app_handle<First>());
    EXPECT_NE(&module_app_handle<First>(), &module_app_handle<Second>());
    auto sink = std::make_shared<Recorder>();
    EXPECT_TRUE(module_app_handle<First>().set(AppHandle(sink)));
    EXPECT_FALSE(module_app_handle<Second>().get().has_value());
}

}  // namespace
}  // namespace zoduraz
