#pragma once
// Work for the main thread from any thread: each item runs on the main
// thread (GLib's default context), in the order it was posted, a whole
// flush of what waits at a time. Items posted after the queue is gone never
// run.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zoduraz::app {

class MainQueue {
public:
    void post(std::function<void()> fn);

private:
    struct State {
        std::mutex mutex;
        std::deque<std::function<void()>> items;
        bool flush_scheduled = false;
    };
    static void flush(State& state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zoduraz::app
