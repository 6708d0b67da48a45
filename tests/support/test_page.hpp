#pragma once
// A page for the tests, in the shell's place: the real hand-over
// (app/page_stream.hpp) takes each batch from the stream and hands it to
// this page, which runs it when the test says. One thread, the test's
// page, calls it; the producers push into the stream from any.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "app/page_stream.hpp"

namespace zoduraz::testing {

class TestPage {
public:
    using Batch = std::vector<app::PageStream::Item>;

    explicit TestPage(app::PageStream& stream, app::PageHandOver::Clock clock = &std::chrono::steady_clock::now)
        : hand_over_(
              stream,
              [this](uint64_t number, Batch batch) {
                  handed_.emplace_back(number, std::move(batch));
                  ++batches_;
              },
              std::move(clock)) {}
    // The hand-over's sink holds `this`.
    TestPage(const TestPage&) = delete;
    TestPage& operator=(const TestPage&) = delete;

    // The batch handed to the page since the last take, offered now when
    // none was; empty while the page still holds the one it took.
    Batch take() {
        hand_over_.offer();
        if (handed_.empty()) return {};
        held_ = handed_.front().first;
        Batch batch = std::move(handed_.front().second);
        handed_.pop_front();
        return batch;
    }
    // The page has run the batch it took: the hand-over lets it go and
    // hands over at once what waits behind it.
    bool run() { return hand_over_.ran(held_); }

    // Every batch handed over so far.
    std::size_t batches() const { return batches_; }

private:
    std::deque<std::pair<uint64_t, Batch>> handed_;
    uint64_t held_ = 0;
    std::size_t batches_ = 0;
    app::PageHandOver hand_over_;  // last: its sink writes the members above
};

}  // namespace zoduraz::testing
